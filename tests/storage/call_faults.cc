#include "tests/storage/call_faults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "shell/parser.h"
#include "storage/names/paths.h"
#include "storage/os/calls.h"
#include "storage/statements/report.h"

#ifdef CSVDB_COVERAGE
// The coverage runtime's: forget the counts so far, and write them, as exit does.
extern "C" void __gcov_reset() noexcept;
extern "C" void __gcov_dump() noexcept;
#endif

namespace {

using os::SystemCalls;

// The child's exit status when it ended at its target, as a crash there would.
constexpr int kCrashed = 86;
// The processor time a child may take: its statement takes milliseconds.
constexpr rlim_t kChildCpuSeconds = 30;

// The state of the run in the child; each child starts from the parent's, which runs none.
Plan plan;
Outcome outcome;

// Ends the child without the exit handlers it shares with the parent: its test harness, the leak
// check. A coverage build writes the counts of what the child ran first.
[[noreturn]] void EndChild(int status) {
#ifdef CSVDB_COVERAGE
  __gcov_dump();
#endif
  ::_exit(status);
}

// The name of the table's member that `Member` points to, as calls.h gives it: the compiler spells
// the pointer out, "&os::SystemCalls::openat", in the name of the function it makes for it.
template <auto Member>
constexpr std::string_view MemberName() {
  std::string_view spelled = __PRETTY_FUNCTION__;
  constexpr std::string_view kTable = "SystemCalls::";
  spelled.remove_prefix(spelled.find(kTable) + kTable.size());
  return spelled.substr(0, spelled.find_first_of(";]"));
}

template <auto Member>
constexpr std::string_view kNameOf = MemberName<Member>();

static_assert(kNameOf<&SystemCalls::openat> == "openat" &&
              kNameOf<&SystemCalls::fremovexattr> == "fremovexattr");

void Note(Call* call, auto argument) {
  using T = decltype(argument);
  // Buffers and structures are left out: read(fd, buffer, size) leaves the numbers {fd, size}.
  if constexpr (std::is_integral_v<T>) {
    call->numbers.push_back(static_cast<long>(argument));
  } else if constexpr (std::is_same_v<T, const char*>) {
    if (call->text.empty()) call->text = argument;
  }
}

bool IsFolder(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The calls whose first argument is the descriptor they act on, not a folder to resolve a name in.
bool ActsOnDescriptor(std::string_view call) {
  for (std::string_view name :
       {"close", "read", "write", "fstat", "flock", "fchmod", "fchown", "fsync", "getdents64",
        "lseek", "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr"}) {
    if (call == name) return true;
  }
  return false;
}

// The path the kernel gives the open descriptor `fd`, or "".
std::string PathOf(long fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[4096];
  ssize_t size = ::readlink(link.c_str(), path, sizeof path);
  return size > 0 ? std::string(path, static_cast<size_t>(size)) : "";
}

// Tells whether NFS refuses the flock of these arguments: an exclusive lock through a
// descriptor open for reading only.
bool RefusedByNfs(const std::vector<long>& numbers) {
  int flags = ::fcntl(static_cast<int>(numbers[0]), F_GETFL);
  return (numbers[1] & LOCK_EX) != 0 && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

// Records `call` and returns the error it must fail with, or 0 to make it; `*made` tells
// whether it is made all the same.
int Enter(Call call, bool* made) {
  *made = false;
  if (call.name == "fsync") call.folder_sync = IsFolder(static_cast<int>(call.numbers[0]));
  // A call with a name that acts on no descriptor takes the folder to resolve it in first.
  if (ActsOnDescriptor(call.name)) {
    call.file = PathOf(call.numbers[0]);
  } else if (!call.text.empty() && !call.numbers.empty()) {
    call.folder = PathOf(call.numbers[0]);
  }
  bool target = outcome.calls.size() == plan.target;
  outcome.calls.push_back(std::move(call));
  const std::string& name = outcome.calls.back().name;
  for (const auto& [fixed, error] : plan.fixed) {
    if (fixed == name) return error;
  }
  if (plan.nfs_locks && name == "flock" && RefusedByNfs(outcome.calls.back().numbers)) {
    return EBADF;
  }
  if (!target || !CanFail(name)) return 0;
  if (plan.crash) EndChild(kCrashed);
  *made = plan.made;
  return plan.error != 0 ? plan.error : ErrorFor(name);
}

template <typename R>
R Failure() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <typename R>
bool Succeeded(R returned) {
  if constexpr (std::is_pointer_v<R>) {
    return returned != nullptr;
  } else {
    return returned != static_cast<R>(-1);
  }
}

template <auto Member, typename F = std::remove_cvref_t<decltype(os::kSystemCalls.*Member)>>
struct StandIn;

template <auto Member, typename R, typename... A>
struct StandIn<Member, R (*)(A...)> {
  static R Call(A... arguments) {
    ::Call call;
    call.name = kNameOf<Member>;
    (Note(&call, arguments), ...);
    bool made;
    if (int error = Enter(std::move(call), &made)) {
      if (made) (void)(os::kSystemCalls.*Member)(arguments...);
      errno = error;
      return Failure<R>();
    }
    R returned = (os::kSystemCalls.*Member)(arguments...);
    outcome.calls.back().ok = Succeeded(returned);
    return returned;
  }
};

// Standard output and error are kept for the parent to read, not written.
ssize_t CapturedWrite(int fd, const void* bytes, size_t size) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) {
    return StandIn<&SystemCalls::write>::Call(fd, bytes, size);
  }
  Call call;
  call.name = kNameOf<&SystemCalls::write>;
  call.numbers = {fd, static_cast<long>(size)};
  bool made;
  if (int error = Enter(std::move(call), &made)) {
    errno = error;
    return -1;
  }
  (fd == STDOUT_FILENO ? outcome.out : outcome.err).append(static_cast<const char*>(bytes), size);
  outcome.calls.back().ok = true;
  return static_cast<ssize_t>(size);
}

// Linux lets go of a descriptor whatever its close answers, and with it the locks of its file.
int ClosingClose(int fd) {
  int returned = StandIn<&SystemCalls::close>::Call(fd);
  if (returned != 0 && outcome.calls.back().ok == false) (void)os::kSystemCalls.close(fd);
  return returned;
}

template <auto Member>
void Install() {
  os::calls.*Member = StandIn<Member>::Call;
}

// One for each entry of the table: one left out would keep the system's call, unrecorded.
constexpr void (*kInstalls[])() = {
    Install<&SystemCalls::openat>,       Install<&SystemCalls::close>,
    Install<&SystemCalls::read>,         Install<&SystemCalls::write>,
    Install<&SystemCalls::fstat>,        Install<&SystemCalls::fstatat>,
    Install<&SystemCalls::faccessat>,    Install<&SystemCalls::statx>,
    Install<&SystemCalls::readlinkat>,   Install<&SystemCalls::getcwd>,
    Install<&SystemCalls::mkdirat>,      Install<&SystemCalls::flock>,
    Install<&SystemCalls::fchmod>,       Install<&SystemCalls::fchown>,
    Install<&SystemCalls::fsync>,        Install<&SystemCalls::renameat>,
    Install<&SystemCalls::renameat2>,    Install<&SystemCalls::linkat>,
    Install<&SystemCalls::unlinkat>,     Install<&SystemCalls::getdents64>,
    Install<&SystemCalls::lseek>,        Install<&SystemCalls::flistxattr>,
    Install<&SystemCalls::fgetxattr>,    Install<&SystemCalls::fsetxattr>,
    Install<&SystemCalls::fremovexattr>, Install<&SystemCalls::poll>,
    Install<&SystemCalls::pipe2>,        Install<&SystemCalls::getpid>,
    Install<&SystemCalls::geteuid>,      Install<&SystemCalls::sigaction>,
    Install<&SystemCalls::sigprocmask>,  Install<&SystemCalls::raise>,
    Install<&SystemCalls::nanosleep>,
};
static_assert(std::size(kInstalls) * sizeof(void (*)()) == sizeof(SystemCalls),
              "every entry of the layer's table has its stand-in");

void InstallStandIns() {
  for (auto install : kInstalls) install();
  os::calls.close = ClosingClose;
  os::calls.write = CapturedWrite;
}

// The outcome crosses from child to parent as length-prefixed fields.
void Put(std::string* bytes, std::string_view field) {
  bytes->append(std::to_string(field.size())).append(":").append(field);
}

// Removes the first field from `bytes` and returns it: from 5:fsync2:10 it reads size 5, returns
// fsync and drops 7 characters, leaving 2:10. The length lets a field hold colons, line feeds or
// null bytes. The input must be well formed; std::stoul throws where no number stands.
std::string Take(std::string_view* bytes) {
  size_t colon = bytes->find(':');
  size_t size = std::stoul(std::string(bytes->substr(0, colon)));
  std::string field(bytes->substr(colon + 1, size));
  bytes->remove_prefix(colon + 1 + size);
  return field;
}

std::string Encode(const Outcome& run) {
  std::string bytes;
  Put(&bytes, run.out);
  Put(&bytes, run.err);
  Put(&bytes, run.lost_output);
  Put(&bytes, std::to_string(run.calls.size()));
  for (const Call& call : run.calls) {
    Put(&bytes, call.name);
    Put(&bytes, call.text);
    Put(&bytes, call.file);
    Put(&bytes, call.folder);
    Put(&bytes, std::string{call.folder_sync ? '1' : '0', call.ok ? '1' : '0'});
    Put(&bytes, std::to_string(call.numbers.size()));
    for (long number : call.numbers) Put(&bytes, std::to_string(number));
  }
  return bytes;
}

Outcome Decode(std::string_view bytes) {
  Outcome run;
  run.out = Take(&bytes);
  run.err = Take(&bytes);
  run.lost_output = Take(&bytes);
  for (size_t calls = std::stoul(Take(&bytes)); calls > 0; --calls) {
    Call call;
    call.name = Take(&bytes);
    call.text = Take(&bytes);
    call.file = Take(&bytes);
    call.folder = Take(&bytes);
    std::string flags = Take(&bytes);
    call.folder_sync = flags[0] == '1';
    call.ok = flags[1] == '1';
    for (size_t numbers = std::stoul(Take(&bytes)); numbers > 0; --numbers) {
      call.numbers.push_back(std::stol(Take(&bytes)));
    }
    run.calls.push_back(std::move(call));
  }
  return run;
}

[[noreturn]] void RunInChild(int result_fd, const std::string& start, const std::string& database,
                             const std::string& line) {
  // One statement takes milliseconds; a statement that loops ends here, rather than taking the
  // machine's memory or the suite's time.
  struct rlimit cpu = {kChildCpuSeconds, kChildCpuSeconds};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0) EndChild(2);
  // csvdb's working folder is its start folder, which it resolves its paths against.
  if (::chdir(start.c_str()) != 0) EndChild(2);
  program_path_init = start;
  UseDatabase(database);
  program_path_copy = program_path;
  InstallStandIns();
  std::string text = line;
  (void)RunLine(&text);
  os::calls = os::kSystemCalls;
  if (!OutputStatus().ok()) outcome.lost_output = OutputStatus().description();
  std::string bytes = Encode(outcome);
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t written = ::write(result_fd, rest.data(), rest.size());
    if (written < 0) EndChild(2);
    rest.remove_prefix(static_cast<size_t>(written));
  }
  EndChild(0);
}

Outcome Died(std::string how) {
  Outcome run;
  run.died = std::move(how);
  return run;
}

// Reads until end of file, which comes once no process holds the write end; the parent must have
// closed its own copy first or this would wait forever.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

}  // namespace

int ErrorFor(const std::string& call) {
  if (call == "write") return ENOSPC;
  if (call == "openat") return EACCES;
  return EIO;
}

bool CanFail(const std::string& call) { return call != "getpid" && call != "geteuid"; }

Outcome RunStatement(const std::string& start, const std::string& database, const std::string& line,
                     const Plan& wanted) {
  int ends[2];
  if (::pipe(ends) != 0) return Died("no pipe");
  plan = wanted;
  pid_t child = ::fork();
  if (child == 0) {
#ifdef CSVDB_COVERAGE
    // The parent writes what it ran before the fork itself.
    __gcov_reset();
#endif
    ::close(ends[0]);
    RunInChild(ends[1], start, database, line);
  }
  ::close(ends[1]);
  std::string bytes = child > 0 ? ReadAll(ends[0]) : "";
  ::close(ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return Died("no child");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCrashed) {
    Outcome crashed;
    crashed.crashed = true;
    return crashed;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Died("the child ended with status " + std::to_string(status));
  }
  return Decode(bytes);
}
