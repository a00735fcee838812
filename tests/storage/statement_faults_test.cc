// Every call that each changing statement makes through the operating system's layer is made to
// fail in turn, and then to end the process as a crash there would; the message and the files
// left are checked as tests/storage/fault_injection.py checks them under strace, here in process
// (one child per run, so that no run inherits another's memory), also under the sanitizers. The
// two suites run the scenarios of tests/storage/fault_scenarios.txt. The calls of a database's
// lock and of the start folder's names lock fail in turn with EACCES, EPERM, EROFS and EIO: a
// statement whose lock file may not be opened looks again, and runs as its clean run did, or
// fails naming the lock file; a table statement on a read-only file system runs without the
// lock, as its clean run did; any other failed call of a lock fails the statement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/storage/call_faults.h"
#include "tests/storage/fault_scenarios.h"
#include "tests/storage/tree_snapshot.h"
#include "tests/test_support/scoped.h"

namespace {

// A call's name or descriptor path that is a lock file's; the kernel names the descriptor of a
// removed one with " (deleted)" after it.
bool NamesLockFile(const std::string& path) { return path.find(".csvdb-lock") != path.npos; }

bool IsLockOpen(const Call& call) { return call.name == "openat" && NamesLockFile(call.text); }

// Marks the calls of a database's lock: those on its file, and the look at the database folder
// that comes between a lock file found missing and one made.
std::vector<bool> LockCalls(const std::vector<Call>& calls) {
  std::vector<bool> lock(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    bool looks =
        i > 0 && IsLockOpen(calls[i - 1]) && !calls[i - 1].ok && calls[i].name == "fstatat";
    lock[i] = NamesLockFile(calls[i].text) || NamesLockFile(calls[i].file) || looks;
  }
  return lock;
}

const std::string kTable = "a,b\nint,varchar(20)\n";
// The errors each call of a database's lock fails with in turn.
constexpr int kLockErrors[] = {EACCES, EPERM, EROFS, EIO};

bool Root() { return ::geteuid() == 0; }

// The flags a need may name, as its call's flags argument holds them.
int FlagNamed(const std::string& name) {
  if (name == "O_CREAT") return O_CREAT;
  if (name == "LOCK_SH") return LOCK_SH;
  if (name == "LOCK_EX") return LOCK_EX;
  ADD_FAILURE() << "no flag " << name << " is known to the in-process suite";
  return 0;
}

// Tells whether `call` meets the condition `key`=`value` of a need. Its flags are its second
// integer argument (openat's after its folder, flock's after its descriptor), the permissions it
// gives its last (openat's after its flags, fchmod's after its descriptor).
bool Meets(const Call& call, const std::string& key, const std::string& value) {
  const std::vector<long>& numbers = call.numbers;
  if (key == "in") return (call.folder.empty() ? call.file : call.folder).ends_with("/" + value);
  if (key == "name") return std::filesystem::path(call.text).filename().string() == value;
  if (key == "prefix") {
    return std::filesystem::path(call.text).filename().string().starts_with(value);
  }
  if (key == "flag" || key == "noflag") {
    bool held = numbers.size() > 1 && (numbers[1] & FlagNamed(value)) != 0;
    return held == (key == "flag");
  }
  if (key == "mode") return !numbers.empty() && numbers.back() == std::stol(value, nullptr, 8);
  if (key == "ok") return call.ok;
  ADD_FAILURE() << "no condition " << key << " is known to the in-process suite";
  return false;
}

bool Made(const Call& call, const Need& need) {
  return call.name == need.call &&
         std::all_of(need.conditions.begin(), need.conditions.end(),
                     [&call](const auto& condition) {
                       return Meets(call, condition.first, condition.second);
                     });
}

// Where the start folders go: tmpfs where the machine has one, as thousands of runs make, sync
// and remove files that no test needs kept on a disk.
std::string StartParent() {
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : testing::TempDir();
}

// A fresh folder with the fixture in it, and the attributes given on the folder itself once
// the fixture is built, so that only the files csvdb makes inherit them; removed when it goes.
class StartFolder {
 public:
  explicit StartFolder(const Fixture& fixture, const Attributes& start_attributes = {}) {
    for (const auto& [name, file] : fixture) Build(folder_.Path(name), file);
    Give(folder_.path(), start_attributes);
  }

  const std::string& path() const { return folder_.path(); }

  // Why the fixture could not be made here, or "".
  const std::string& unmade() const { return unmade_; }

 private:
  void Build(const std::string& path, const std::optional<File>& file) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!file) {
      std::filesystem::create_directory(path);
      return;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    ASSERT_EQ(std::fwrite(file->text.data(), 1, file->text.size(), out), file->text.size());
    ASSERT_EQ(std::fclose(out), 0);
    if (file->owner && Root()) {
      ASSERT_EQ(::chown(path.c_str(), file->owner->first, file->owner->second), 0);
    }
    Give(path, file->attributes);
    ASSERT_EQ(::chmod(path.c_str(), file->permissions), 0);
  }

  // A file system without extended attributes, or without ACLs, cannot hold the fixture.
  void Give(const std::string& path, const Attributes& attributes) {
    for (const auto& [name, value] : attributes) {
      if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) continue;
      ASSERT_EQ(errno, EOPNOTSUPP) << name << " on " << path << ": " << std::strerror(errno);
      unmade_ = name + " on " + path + ": " + std::strerror(errno);
      return;
    }
  }

  test_support::TempFolder folder_{StartParent(), "csvdb-faults"};
  std::string unmade_;
};

bool IsLockFile(const std::string& path) { return NamesLockFile(path); }

// The reasons a failure line may give when the call `failed` with `reason`: the system's text,
// and where a lock file's call failed, after the lock file it names.
bool ExpectedReason(const std::string& line, const std::string& failure, const std::string& reason,
                    bool lock_call) {
  if (line == failure + reason + ".") return true;
  static const std::regex lock_fault(
      R"(of the (database lock \.([^/]*\.)?csvdb-lock|names lock \.csvdb-lock-names): )");
  std::string rest = line.substr(failure.size());
  std::smatch match;
  return lock_call && std::regex_search(rest, match, lock_fault) && match.position(0) == 0 &&
         rest.substr(static_cast<size_t>(match.length(0))) == reason + ".";
}

// The folder's state less the databases' lock files, which hold nothing a statement reads or
// writes; the case files show where they are made and removed.
Tree StateOf(const std::string& folder) {
  Tree tree = Snapshot(folder);
  std::erase_if(tree, [](const auto& entry) { return IsLockFile(entry.first); });
  return tree;
}

bool IsScratch(const std::string& path) {
  static const std::regex scratch(R"(^\.(.+\.csv|csvdb)\.[0-9A-Za-z]{6}$)");
  for (const auto& part : std::filesystem::path(path)) {
    if (std::regex_match(part.string(), scratch)) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Describe(const Tree& visible, const Tree& old, const Tree& now) {
  std::string extra, differing, missing;
  for (const auto& [path, entry] : visible) {
    bool known = old.contains(path) || now.contains(path);
    if (!known) extra += " " + path;
    bool as_known = (old.contains(path) && old.at(path) == entry) ||
                    (now.contains(path) && now.at(path) == entry);
    if (known && !as_known) differing += " " + path;
  }
  for (const auto& [path, entry] : old) {
    if (now.contains(path) && !visible.contains(path)) missing += " " + path;
  }
  return "extra [" + extra + " ], differing [" + differing + " ], missing [" + missing + " ]";
}

// A database still under its own name, holding some of its old entries, each as it was.
bool PartlyDropped(const Tree& visible, const Tree& old) {
  if (!visible.contains("db")) return false;
  for (const auto& [path, entry] : visible) {
    if (!old.contains(path) || !(old.at(path) == entry)) return false;
  }
  return true;
}

// The clean run of a scenario: what it made, printed and left.
struct Clean {
  Outcome run;
  Tree state;
  std::vector<std::string> lines;
};

// Where the call of a run stands: a write of a message, the folder's sync, or the statement's.
enum class What { kStdout, kFolderSync, kStatement };

What WhatIs(const Call& call) {
  if (call.name == "write" && !call.numbers.empty() && call.numbers[0] == STDOUT_FILENO) {
    return What::kStdout;
  }
  return call.folder_sync ? What::kFolderSync : What::kStatement;
}

size_t LinesBefore(const Clean& clean, size_t index) {
  size_t lines = 0;
  for (size_t i = 0; i < index; ++i) lines += WhatIs(clean.run.calls[i]) == What::kStdout;
  return lines;
}

class StatementFaults : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    // The fixture's permissions and those csvdb gives new files then agree wherever it runs.
    ::umask(022);
    StartFolder fixture(GetParam().fixture, GetParam().start_attributes);
    if (!fixture.unmade().empty()) {
      GTEST_SKIP() << GetParam().name << ": its fixture cannot be made here: " << fixture.unmade();
    }
    old_ = StateOf(fixture.path());
  }

  // Runs the scenario's statement once, failing its call `index` with `error` (or ending there,
  // when `killed`), checks it and returns its problems.
  std::vector<std::string> RunOnce(const Clean& clean, size_t index, int error, bool killed);

  // Checks a run that failed its call `index` with `error` (or ended there, when `killed`).
  std::vector<std::string> Check(const Clean& clean, size_t index, int error, bool killed,
                                 const Outcome& run, const Tree& state);

  // Runs the same DROP DATABASE again on what a failed or killed drop left: it must finish.
  std::vector<std::string> CheckDropAgain(const StartFolder& folder, const Tree& left,
                                          const Tree& now);

  std::vector<std::string> CleanRunProblems(const Clean& clean);

  Tree old_;
};

std::vector<std::string> StatementFaults::CleanRunProblems(const Clean& clean) {
  const Scenario& scenario = GetParam();
  std::vector<std::string> problems;
  if (!clean.run.died.empty() || !clean.run.err.empty() || !clean.run.lost_output.empty() ||
      clean.lines != std::vector<std::string>{scenario.success}) {
    problems.push_back("printed " + clean.run.out + clean.run.err + clean.run.died);
  }
  bool scratch = false;
  for (const auto& [path, entry] : clean.state) scratch = scratch || IsScratch(path);
  if (clean.state == old_ || scratch) {
    problems.push_back("did not change the disk as it should: " +
                       Describe(clean.state, old_, old_));
  }
  for (const Need& need : scenario.needs) {
    if (need.as_root && !Root()) continue;
    auto made = [&need](const Call& call) { return Made(call, need); };
    if (std::none_of(clean.run.calls.begin(), clean.run.calls.end(), made)) {
      problems.push_back("made no call " + need.words);
    }
  }
  // An injected failure cannot tell a folder sync that is not there.
  const auto& calls = clean.run.calls;
  size_t first_line = calls.size();
  for (size_t i = 0; i < calls.size() && first_line == calls.size(); ++i) {
    if (WhatIs(calls[i]) == What::kStdout) first_line = i;
  }
  std::optional<size_t> last_change;
  for (size_t i = 0; i < first_line; ++i) {
    const std::string& name = calls[i].name;
    bool change = name == "mkdirat" || name == "unlinkat" || name == "renameat" ||
                  name == "renameat2" || name == "linkat";
    // A database's lock file holds nothing that a crash could lose.
    if (change && calls[i].ok && !IsLockFile(calls[i].text)) last_change = i;
  }
  bool synced = false;
  for (size_t i = last_change.value_or(first_line); last_change && i < first_line; ++i) {
    synced = synced || (calls[i].folder_sync && calls[i].ok);
  }
  if (!synced)
    problems.push_back("did not fsync the folder between its last name change and its line");
  return problems;
}

std::vector<std::string> StatementFaults::Check(const Clean& clean, size_t index, int error,
                                                bool killed, const Outcome& run,
                                                const Tree& state) {
  const Scenario& scenario = GetParam();
  const Call& call = clean.run.calls[index];
  What what = WhatIs(call);
  std::string reason = std::strerror(error);
  std::vector<std::string> problems;
  if (!run.died.empty()) return {run.died};
  if (killed != run.crashed) return {"the run did not end at its call"};

  std::vector<std::string> scratch;
  Tree visible;
  for (const auto& [path, entry] : state) {
    if (IsScratch(path)) {
      scratch.push_back(path);
    } else {
      visible[path] = entry;
    }
  }
  bool allowed = visible == old_ || visible == clean.state ||
                 (scenario.drop_database && PartlyDropped(visible, old_));
  if (!allowed) {
    problems.push_back("disk holds neither the old nor the new state: " +
                       Describe(visible, old_, clean.state));
  }
  if (killed) return problems;

  if (run.calls.size() <= index || run.calls[index].name != call.name) {
    problems.push_back("the injection did not land: the run made other calls");
  }
  std::vector<std::string> lines = Lines(run.out);
  bool succeeded = Contains(lines, scenario.success);
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    if (line.starts_with(scenario.failure)) failures.push_back(line);
  }
  bool removal_failed = run.err.starts_with("Error deleting folder: ");
  bool folder_sync = what == What::kFolderSync;
  size_t before = LinesBefore(clean, index);

  if (what == What::kStdout) {
    if (run.lost_output != reason) {
      problems.push_back("output lost for '" + run.lost_output + "', expected '" + reason + "'");
    }
    std::vector<std::string> expected(clean.lines.begin(),
                                      clean.lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (lines != expected) problems.push_back("printed " + run.out + " though its line was lost");
    if (visible != clean.state) {
      problems.push_back("lost the statement's message but did not complete it on disk");
    }
  } else {
    if (!run.lost_output.empty()) problems.push_back("standard output lost: " + run.lost_output);
    bool removal = scenario.drop_database && run.err == "Error deleting folder: " + reason + "\n";
    if (!run.err.empty() && !removal) problems.push_back("printed " + run.err + " on stderr");
  }

  // Where a table was moved into place by a hard link, a scratch name that will not go after
  // is only a second name of the whole new table: the table stands, and the name is harmless.
  bool second_name = false;
  if (succeeded && call.name == "unlinkat" && scratch.size() == 1) {
    for (const auto& [path, entry] : clean.state) {
      second_name = second_name || entry == state.at(scratch[0]);
    }
  }
  if (!scratch.empty() && !second_name) problems.push_back("scratch left: " + scratch[0]);
  if (succeeded && visible != clean.state) {
    problems.push_back("printed '" + scenario.success + "' without the new state on disk");
  }
  if (succeeded && folder_sync) {
    problems.push_back("printed '" + scenario.success + "' though the folder's fsync failed");
  }
  bool lock_call = LockCalls(clean.run.calls)[index];
  // A stale handle is what a network file system answers for what another machine removed,
  // which met again is missing, as it would be on any file system.
  auto expected_reason = [&](const std::string& line) {
    return ExpectedReason(line, scenario.failure, reason, lock_call) ||
           (error == ESTALE &&
            (ExpectedReason(line, scenario.failure, std::strerror(ENOENT), lock_call) ||
             line == scenario.failure + "it does not exist."));
  };
  for (const std::string& line : failures) {
    if (!expected_reason(line)) {
      problems.push_back("printed '" + line + "', expected the reason '" + reason + "'");
    }
    if (visible != old_ && !folder_sync) {
      problems.push_back("printed '" + line + "' but the disk changed");
    }
  }
  if (removal_failed && succeeded) problems.push_back("printed a success and a failed removal");
  if (removal_failed && !visible.contains("db") && !folder_sync) {
    problems.push_back("reported a failed removal but the database is gone");
  }
  int outcomes = int{succeeded} + int{!failures.empty()} + int{removal_failed};
  if (outcomes > 1) problems.push_back("printed more than one outcome: " + run.out + run.err);
  if (what != What::kStdout && outcomes == 0) {
    problems.push_back("printed no outcome: " + run.out);
  }
  // A failed call of the statement is told of, unless it has nothing to say once the work is
  // done: a close, an unlock (the lock goes with the descriptor), the removal of a second name
  // or of a dropped database's lock file, or the look at its lock before that removal (the
  // file stays, empty, and the next CREATE DATABASE of the name keeps it); a chmod of a lock
  // file refused, whose bits as made still let every user of the folder take it; or unless it
  // was the open of a lock file that may not be opened, which is looked at again, or made on a
  // read-only file system, after which a table statement runs as it would have with the lock.
  bool unlock = call.name == "flock" && call.numbers.size() > 1 && call.numbers[1] == LOCK_UN;
  bool of_lock = IsLockFile(call.text) || IsLockFile(call.file);
  bool lock_removal =
      (call.name == "unlinkat" || call.name == "fstat") && of_lock && !visible.contains("db");
  bool chmod_refused = call.name == "fchmod" && of_lock && error == EPERM;
  bool looked_again = IsLockOpen(call) && (error == EACCES || error == EPERM || error == EROFS) &&
                      run.out == clean.run.out && visible == clean.state;
  // A stale handle met before the change starts the statement over, once.
  bool started_over = error == ESTALE && visible == clean.state;
  bool tolerated = call.name == "close" || unlock || second_name || lock_removal || chmod_refused ||
                   looked_again || started_over;
  if (what == What::kStatement && before == 0 && !tolerated && succeeded) {
    problems.push_back("printed '" + scenario.success + "' though a " + call.name + " failed");
  }
  return problems;
}

std::vector<std::string> StatementFaults::CheckDropAgain(const StartFolder& folder,
                                                         const Tree& left, const Tree& now) {
  Outcome again = RunStatement(folder.path(), GetParam().database, GetParam().statement, Plan{});
  std::string expected = left.contains("db")
                             ? "Database db deleted.\n"
                             : "!Failed to drop database db because it does not exist.\n";
  std::vector<std::string> problems;
  if (!again.died.empty() || again.out != expected || !again.err.empty()) {
    problems.push_back("run again, printed " + again.out + again.err + again.died + ", expected " +
                       expected);
  }
  Tree state = StateOf(folder.path());
  if (state != now) problems.push_back("run again, it left " + Describe(state, now, now));
  return problems;
}

std::vector<std::string> StatementFaults::RunOnce(const Clean& clean, size_t index, int error,
                                                  bool killed) {
  const Scenario& scenario = GetParam();
  StartFolder folder(scenario.fixture, scenario.start_attributes);
  Plan plan{index, killed, scenario.fixed, error};
  Outcome run = RunStatement(folder.path(), scenario.database, scenario.statement, plan);
  Tree state = StateOf(folder.path());
  std::vector<std::string> problems = Check(clean, index, error, killed, run, state);
  bool succeeded = Contains(Lines(run.out), scenario.success);
  if (scenario.drop_database && run.died.empty() && !succeeded) {
    std::vector<std::string> again = CheckDropAgain(folder, state, clean.state);
    problems.insert(problems.end(), again.begin(), again.end());
  }
  return problems;
}

bool IsFixed(const Scenario& scenario, const std::string& call) {
  return std::any_of(scenario.fixed.begin(), scenario.fixed.end(),
                     [&call](const auto& fixed) { return fixed.first == call; });
}

TEST_P(StatementFaults, FailOrEndInTurn) {
  const Scenario& scenario = GetParam();
  Clean clean;
  {
    StartFolder folder(scenario.fixture, scenario.start_attributes);
    clean.run = RunStatement(folder.path(), scenario.database, scenario.statement,
                             Plan{kNoTarget, false, scenario.fixed});
    clean.state = StateOf(folder.path());
    clean.lines = Lines(clean.run.out);
  }
  std::vector<std::string> problems = CleanRunProblems(clean);
  ASSERT_TRUE(problems.empty()) << "the clean run: " << testing::PrintToString(problems);
  std::vector<bool> lock = LockCalls(clean.run.calls);
  for (size_t index = 0; index < clean.run.calls.size(); ++index) {
    const Call& call = clean.run.calls[index];
    if (!CanFail(call.name) || IsFixed(scenario, call.name)) continue;
    std::vector<int> errors = {ErrorFor(call.name)};
    if (lock[index]) errors.assign(std::begin(kLockErrors), std::end(kLockErrors));
    // What a network file system answers for a handle another machine's change made stale.
    errors.push_back(ESTALE);
    for (int error : errors) {
      problems = RunOnce(clean, index, error, false);
      EXPECT_TRUE(problems.empty()) << "failed " << call.name << " " << call.text << call.file
                                    << " with " << std::strerror(error) << " (call " << index
                                    << "): " << testing::PrintToString(problems);
    }
    problems = RunOnce(clean, index, errors.front(), true);
    EXPECT_TRUE(problems.empty()) << "ended at " << call.name << " " << call.text << call.file
                                  << " (call " << index
                                  << "): " << testing::PrintToString(problems);
  }
}

// A change that the file system makes and then answers with an error, having sent it again once
// its first answer was lost: the statement must take it for made, once.
TEST(ResentChanges, AChangeAnsweredAsIfMadeBeforeIsMadeOnce) {
  struct Case {
    std::string name;
    std::string statement;
    std::string success;
    Fixture fixture;
    std::string call;  // the change
    std::string text;  // the start of its first name
    int error;         // what the second sending answers
    std::vector<std::pair<std::string, int>> fixed = {};
  };
  const std::vector<Case> cases = {
      {"create database",
       "CREATE DATABASE db;",
       "Database db created.",
       {},
       "mkdirat",
       "db",
       EEXIST},
      {"drop database",
       "DROP DATABASE db;",
       "Database db deleted.",
       {{"db", std::nullopt}, {"db/t.csv", File{kTable}}},
       "unlinkat",
       "db",
       ENOENT},
      {"drop database, its table",
       "DROP DATABASE db;",
       "Database db deleted.",
       {{"db", std::nullopt}, {"db/t.csv", File{kTable}}},
       "unlinkat",
       "t.csv",
       ENOENT},
      {"create table",
       "CREATE TABLE t (a int, b int);",
       "Table t created.",
       {},
       "renameat2",
       ".t.csv.",
       EEXIST},
      {"create table by link",
       "CREATE TABLE t (a int, b int);",
       "Table t created.",
       {},
       "linkat",
       ".t.csv.",
       EEXIST,
       {{"renameat2", EINVAL}}},
      {"drop table",
       "DROP TABLE t;",
       "Table t deleted.",
       {{"t.csv", File{kTable}}},
       "unlinkat",
       "t.csv",
       ENOENT},
      {"alter table",
       "ALTER TABLE t ADD c int;",
       "Table t modified.",
       {{"t.csv", File{kTable}}},
       "renameat",
       ".t.csv.",
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome clean;
    Tree made;
    {
      StartFolder folder(c.fixture);
      clean = RunStatement(folder.path(), "", c.statement, Plan{kNoTarget, false, c.fixed});
      made = StateOf(folder.path());
    }
    ASSERT_EQ(clean.out, c.success + "\n");
    auto change = std::find_if(clean.calls.begin(), clean.calls.end(), [&c](const Call& call) {
      return call.name == c.call && call.text.starts_with(c.text);
    });
    ASSERT_NE(change, clean.calls.end()) << "no " << c.call << " of " << c.text;
    StartFolder folder(c.fixture);
    Plan plan{static_cast<size_t>(change - clean.calls.begin()), false, c.fixed, c.error};
    plan.made = true;
    Outcome run = RunStatement(folder.path(), "", c.statement, plan);
    EXPECT_EQ(run.out + run.err + run.died, c.success + "\n");
    Tree state = StateOf(folder.path());
    EXPECT_TRUE(state == made) << Describe(state, made, made);
  }
}

// What file systems answer besides the local ones', in every run of a statement: each must
// still do what it does on a local file system.
TEST(FileSystemAnswers, EachStatementDoesItsWorkWhateverTheFileSystemLacks) {
  struct Case {
    std::string name;
    std::string statement;
    std::string success;
    Fixture fixture;
    std::vector<std::pair<std::string, int>> fixed;
    bool nfs_locks = false;
  };
  const Fixture table = {{"t.csv", File{kTable}}};
  const Fixture database = {
      {"db", std::nullopt}, {"db/t.csv", File{kTable}}, {".db.csvdb-lock", File{""}}};
  const std::string create = "CREATE TABLE u (a int, b int);";
  const std::vector<Case> cases = {
      {"no renameat2 at all", create, "Table u created.", {}, {{"renameat2", ENOSYS}}},
      {"links not implemented",
       create,
       "Table u created.",
       {},
       {{"renameat2", EINVAL}, {"linkat", ENOSYS}}},
      {"links not supported",
       create,
       "Table u created.",
       {},
       {{"renameat2", EINVAL}, {"linkat", EOPNOTSUPP}}},
      {"no extended attributes",
       "ALTER TABLE t ADD c int;",
       "Table t modified.",
       table,
       {{"flistxattr", EOPNOTSUPP}, {"fgetxattr", EOPNOTSUPP}}},
      {"NFS locks, ALTER", "ALTER TABLE t ADD c int;", "Table t modified.", table, {}, true},
      {"NFS locks, DROP TABLE", "DROP TABLE t;", "Table t deleted.", table, {}, true},
      {"NFS locks, DROP DATABASE", "DROP DATABASE db;", "Database db deleted.", database, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFolder folder(c.fixture);
    Plan plan{kNoTarget, false, c.fixed};
    plan.nfs_locks = c.nfs_locks;
    Outcome run = RunStatement(folder.path(), "", c.statement, plan);
    EXPECT_EQ(run.out + run.err + run.died, c.success + "\n");
  }
}

// One call answered with an error that means more than a failure: the statement takes it for
// what it means and does its work, or says why it cannot.
TEST(OneAnswer, AnErrorThatMeansSomethingIsTakenForIt) {
  struct Case {
    std::string name;
    std::string statement;
    Fixture fixture;
    std::string call;  // the call answered: of this name,
    std::string text;  // whose first name or the file it acts on ends in this,
    int nth;           // the nth such call
    int error;
    std::string printed;
    std::vector<std::pair<std::string, std::string>> links = {};  // made beside the fixture
    std::vector<std::pair<std::string, int>> fixed = {};          // calls that fail every time
  };
  const Fixture database = {{"db", std::nullopt}, {"db/t.csv", File{kTable}}};
  const Fixture deeper = {{"db", std::nullopt},
                          {"db/sub", std::nullopt},
                          {"db/sub/deeper", std::nullopt},
                          {"db/sub/deeper/t.csv", File{kTable}}};
  const Fixture table = {{"t.csv", File{kTable}}};
  const Fixture folder_table = {{"t.csv", std::nullopt}};
  const Fixture names_lock = {{".csvdb-lock-names", File{""}}};
  const std::vector<std::pair<std::string, std::string>> loop = {{"loop.csv", "loop.csv"}};
  const std::vector<Case> cases = {
      // POSIX lets rmdir answer EEXIST for a folder that holds entries: listed again.
      {"rmdir answers EEXIST", "DROP DATABASE db;", database, "unlinkat", "db", 1, EEXIST,
       "Database db deleted.\n"},
      {"rmdir answers ENOTEMPTY", "DROP DATABASE db;", database, "unlinkat", "db", 1, ENOTEMPTY,
       "Database db deleted.\n"},
      // The listing again starts with a rewind, whose failure fails the drop.
      {"a rewind that fails",
       "DROP DATABASE db;",
       database,
       "unlinkat",
       "db",
       1,
       ENOTEMPTY,
       "Error deleting folder: Input/output error\n",
       {},
       {{"lseek", EIO}}},
      // A folder gone as it is entered, or on the way up, was removed: the drop goes on.
      {"a folder gone as it is entered", "DROP DATABASE db;", deeper, "openat", "sub", 1, ENOENT,
       "Database db deleted.\n"},
      {"the way up gone", "DROP DATABASE db;", deeper, "fstatat", "..", 1, ENOENT,
       "Database db deleted.\n"},
      // A names lock that this process may only read is locked read-only.
      {"names lock not writable", "CREATE DATABASE db;", names_lock, "openat", ".csvdb-lock-names",
       1, EACCES, "Database db created.\n"},
      {"names lock not permitted", "CREATE DATABASE db;", names_lock, "openat", ".csvdb-lock-names",
       1, EPERM, "Database db created.\n"},
      // A table that would not open is looked at before it is removed by its name: gone, it is
      // missing; a look that fails fails the drop; so does one at a folder of the table's name.
      {"a link loop gone",
       "DROP TABLE loop;",
       {},
       "fstatat",
       "loop.csv",
       1,
       ENOENT,
       "!Failed to drop table loop because it does not exist.\n",
       loop},
      {"a link loop not looked at",
       "DROP TABLE loop;",
       {},
       "fstatat",
       "loop.csv",
       1,
       EIO,
       "!Failed to drop table loop because Input/output error.\n",
       loop},
      {"a folder not looked at", "DROP TABLE t;", folder_table, "fstatat", "t.csv", 2, EIO,
       "!Failed to drop table t because Input/output error.\n"},
      // The look at the table's lock before its unlink: a lock the file system let go of.
      {"a table's lock lost", "DROP TABLE t;", table, "fstat", "t.csv", 2, EBADFD,
       "!Failed to drop table t because File descriptor in bad state.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = [&c](const StartFolder& folder) {
      for (const auto& [name, target] : c.links) {
        ASSERT_EQ(::symlink(target.c_str(), (folder.path() + "/" + name).c_str()), 0);
      }
    };
    Outcome clean;
    {
      StartFolder folder(c.fixture);
      made(folder);
      clean = RunStatement(folder.path(), "", c.statement, Plan{kNoTarget, false, c.fixed});
    }
    int seen = 0;
    auto answered = std::find_if(clean.calls.begin(), clean.calls.end(), [&](const Call& call) {
      bool named = call.text.ends_with(c.text) || call.file.ends_with(c.text);
      return call.name == c.call && named && ++seen == c.nth;
    });
    ASSERT_NE(answered, clean.calls.end()) << "no " << c.call << " of " << c.text << " " << c.nth;
    StartFolder folder(c.fixture);
    made(folder);
    Plan plan{static_cast<size_t>(answered - clean.calls.begin()), false, c.fixed, c.error};
    Outcome run = RunStatement(folder.path(), "", c.statement, plan);
    EXPECT_EQ(run.out + run.err + run.died, c.printed);
  }
}

// A folder that never comes out empty, however often it is listed again, is given up: the drop
// tries its rmdir 100 times.
TEST(OneAnswer, AFolderThatNeverEmptiesIsGivenUpAfterAHundredListings) {
  StartFolder folder({{"db", std::nullopt}});
  Outcome run = RunStatement(folder.path(), "", "DROP DATABASE db;",
                             Plan{kNoTarget, false, {{"unlinkat", ENOTEMPTY}}});
  EXPECT_EQ(run.out + run.err + run.died, "Error deleting folder: Directory not empty\n");
  long rmdirs = std::count_if(run.calls.begin(), run.calls.end(), [](const Call& call) {
    return call.name == "unlinkat" && call.text == "db";
  });
  EXPECT_EQ(rmdirs, 100);
}

// A name taken at each move and freed again at each look, as by other processes' creates and
// drops, is tried 10 times.
TEST(OneAnswer, ANameFreedAtEachLookIsTriedTenTimes) {
  StartFolder folder({});
  Outcome run = RunStatement(folder.path(), "", "CREATE TABLE t (a int, b int);",
                             Plan{kNoTarget, false, {{"renameat2", EEXIST}}});
  EXPECT_EQ(run.out + run.err + run.died, "!Failed to create table t because File exists.\n");
  long moves = std::count_if(run.calls.begin(), run.calls.end(),
                             [](const Call& call) { return call.name == "renameat2"; });
  EXPECT_EQ(moves, 10);
}

// Makes a chain of `levels` folders named d in the folder `path`.
void MakeChain(const std::string& path, int levels) {
  int at = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels && at >= 0; ++level) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::close(at), 0);
    at = below;
  }
  ASSERT_GE(at, 0);
  ASSERT_EQ(::close(at), 0);
}

// A chain of folders deeper than the ".." steps that one open takes on the way up (1,024): an
// open of those steps that fails fails the drop, with its reason; one that finds a folder gone on
// the way says the folder is no longer where it was, and the drop goes on from the top.
TEST(OneAnswer, AWayUpThatCannotBeOpenedFailsTheDrop) {
  const Fixture database = {{"db", std::nullopt}};
  std::string dot_dots = "..";
  for (int step = 1; step < 1024; ++step) dot_dots += "/..";
  size_t up = 0;
  {
    StartFolder folder(database);
    MakeChain(folder.path() + "/db", 1030);
    Outcome clean = RunStatement(folder.path(), "", "DROP DATABASE db;", Plan{});
    ASSERT_EQ(clean.out, "Database db deleted.\n");
    auto open = std::find_if(clean.calls.begin(), clean.calls.end(), [&dot_dots](const Call& c) {
      return c.name == "openat" && c.text == dot_dots;
    });
    ASSERT_NE(open, clean.calls.end()) << "no open of 1,024 steps up";
    up = static_cast<size_t>(open - clean.calls.begin());
  }
  for (auto [error, printed] : {std::pair{EIO, "Error deleting folder: Input/output error\n"},
                                {ENOENT, "Database db deleted.\n"}}) {
    SCOPED_TRACE(std::strerror(error));
    StartFolder folder(database);
    MakeChain(folder.path() + "/db", 1030);
    Outcome run = RunStatement(folder.path(), "", "DROP DATABASE db;", Plan{up, false, {}, error});
    EXPECT_EQ(run.out + run.err + run.died, printed);
  }
}

// Every call of one name answering ESTALE, as on a network file system that keeps answering so
// for what another machine removed: the statement starts over at most once, and ends with one
// line, its success only with its change made; the disk holds the old state or the new.
TEST_P(StatementFaults, StaleEveryTime) {
  const Scenario& scenario = GetParam();
  Tree made;
  std::vector<std::string> names;
  {
    StartFolder folder(scenario.fixture, scenario.start_attributes);
    Outcome clean = RunStatement(folder.path(), scenario.database, scenario.statement,
                                 Plan{kNoTarget, false, scenario.fixed});
    made = StateOf(folder.path());
    for (const Call& call : clean.calls) {
      if (!IsFixed(scenario, call.name) && !Contains(names, call.name)) names.push_back(call.name);
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    StartFolder folder(scenario.fixture, scenario.start_attributes);
    Plan plan{kNoTarget, false, scenario.fixed};
    plan.fixed.push_back({name, ESTALE});
    Outcome run = RunStatement(folder.path(), scenario.database, scenario.statement, plan);
    Tree state = StateOf(folder.path());
    std::erase_if(state, [](const auto& entry) { return IsScratch(entry.first); });
    std::vector<std::string> lines = Lines(run.out);
    EXPECT_TRUE(run.died.empty()) << run.died;
    EXPECT_LE(lines.size(), 1u) << run.out;
    EXPECT_TRUE(state == old_ || state == made || scenario.drop_database)
        << Describe(state, old_, made);
    if (Contains(lines, scenario.success)) {
      EXPECT_TRUE(state == made) << run.out;
    }
  }
}

std::string NameOf(const testing::TestParamInfo<Scenario>& scenario) { return scenario.param.name; }

INSTANTIATE_TEST_SUITE_P(Calls, StatementFaults,
                         testing::ValuesIn(ReadScenarios(CSVDB_FAULT_SCENARIOS)), NameOf);

// A names lock file that this process made but could not give the folder's access goes again:
// no file is left that only this process's user may open.
TEST(OneAnswer, ANamesLockFileNotGivenItsAccessGoes) {
  const std::string lock = ".csvdb-lock-names";
  size_t after_make = 0;
  {
    StartFolder folder({});
    Outcome clean = RunStatement(folder.path(), "", "CREATE DATABASE db;", Plan{});
    ASSERT_EQ(clean.out, "Database db created.\n");
    auto made = std::find_if(clean.calls.begin(), clean.calls.end(), [&lock](const Call& c) {
      return c.name == "openat" && c.text.ends_with(lock) && c.ok;
    });
    ASSERT_NE(made, clean.calls.end()) << "no names lock file made";
    after_make = static_cast<size_t>(made - clean.calls.begin()) + 1;
  }
  StartFolder folder({});
  Outcome run =
      RunStatement(folder.path(), "", "CREATE DATABASE db;", Plan{after_make, false, {}, EIO});
  EXPECT_NE(run.out + run.err + run.died, "Database db created.\n");
  struct stat info;
  EXPECT_NE(::lstat((folder.path() + "/" + lock).c_str(), &info), 0);
  EXPECT_NE(::lstat((folder.path() + "/db").c_str(), &info), 0);
}

}  // namespace
