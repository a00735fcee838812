/*
 * Turns a line-based text into Scenario records for the fault tests. ReadScenarios splits the
 * first word off a line: "scenario" starts a new record, and any other word goes through Add to
 * the record begun last, so the order of lines matters. An owner, xattr or acl item looks its file
 * up in the fixture, so it has to follow that file's item. The helpers report bad input by
 * throwing, and ReadScenarios puts the path and line number in front of the message.
 */
#include "tests/storage/fault_scenarios.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace {

// A backslash before any other character stays as it is, and a backslash cannot itself be escaped.
std::string LineFeeds(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    bool escaped = value.substr(i).starts_with("\\n");
    text.push_back(escaped ? '\n' : value[i]);
    // Adds 1 where an escape was found, to pass over its "n" as well.
    i += escaped;
  }
  return text;
}

// "{N*TEXT}" is TEXT written N times, and "\n" a line feed.
std::string Expanded(std::string_view value) {
  // For "a{3*b\n}c" this builds "ab\nb\nb\nc", and only then do the escapes become line feeds, so
  // an escape may stand inside the braces. TEXT may hold a "*", since the first one ends the
  // count, but no "}". A count of 0 writes nothing, and one that is no number makes stoi throw.
  std::string text;
  for (size_t open; (open = value.find('{')) != value.npos;) {
    size_t star = value.find('*', open);
    size_t close = value.find('}', open);
    if (star == value.npos || close == value.npos || star > close) {
      throw std::runtime_error("an unclosed {N*TEXT}");
    }
    text.append(value.substr(0, open));
    std::string_view repeated = value.substr(star + 1, close - star - 1);
    for (int times = std::stoi(std::string(value.substr(open + 1, star - open - 1))); times > 0;
         --times) {
      text.append(repeated);
    }
    // What is left starts after the brace, so repeated text is not searched for braces again.
    value.remove_prefix(close + 1);
  }
  text.append(value);
  return LineFeeds(text);
}

// The first `count` words of `line`, the last of them holding the rest of the line, or fewer
// where the line has fewer.
std::vector<std::string> Split(std::string_view line, size_t count) {
  // Each single space ends a word, so two in a row give an empty word between them. With a count
  // of 3, "t.csv 644 a b" gives "t.csv", "644" and "a b", which lets a file's text hold spaces.
  std::vector<std::string> words;
  while (!line.empty() && words.size() + 1 < count) {
    size_t space = line.find(' ');
    words.emplace_back(line.substr(0, space));
    line = space == line.npos ? "" : line.substr(space + 1);
  }
  if (!line.empty()) words.emplace_back(line);
  return words;
}

// The error that errno's name stands for, as strace's inject= takes it.
int ErrorNamed(const std::string& name) {
  for (int error = 1; error < 4096; ++error) {
    // Null for a number that is no error. Where two names share a number, only the spelling
    // returned here is accepted.
    const char* spelled = ::strerrorname_np(error);
    if (spelled != nullptr && name == spelled) return error;
  }
  throw std::runtime_error("no error is named " + name);
}

void AppendLittleEndian(std::string* bytes, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An ACL in its short text form ("user::rw-,user:65534:r--,...", in the kernel's order) as its
// extended attribute holds it: a version, then each entry's tag, permissions and id.
std::string AclBytes(const std::string& text) {
  // An entry without an id, such as "user::rw-", is written with kNoId. "user:65534:r--" becomes
  // the bytes 02 00, 04 00, fe ff 00 00: the tag of a named user, read permission, and the id.
  // Entries are written in the order given, not sorted.
  constexpr uint32_t kVersion = 2, kNoId = 0xffffffff;
  std::string bytes;
  AppendLittleEndian(&bytes, kVersion, 4);
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view entry = rest.substr(0, rest.find(','));
    // The last entry has no comma after it, so its size plus one would run past the end, which
    // remove_prefix must not be asked to do.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    size_t first = entry.find(':'), second = entry.rfind(':');
    // One colon is found as both first and last, so this refuses entries with one colon as well as
    // those with none.
    if (first == entry.npos || first == second) throw std::runtime_error("an ACL entry without ::");
    std::string_view tag = entry.substr(0, first);
    std::string id(entry.substr(first + 1, second - first - 1));
    std::string_view permissions = entry.substr(second + 1);
    uint32_t code = tag == "user"    ? (id.empty() ? 0x01 : 0x02)
                    : tag == "group" ? (id.empty() ? 0x04 : 0x08)
                    : tag == "mask"  ? 0x10
                    : tag == "other" ? 0x20
                                     : 0;
    // No tag has the code 0, so it marks an unknown one.
    if (code == 0) throw std::runtime_error("an ACL entry tagged " + std::string(tag));
    uint32_t bits = (permissions.find('r') != permissions.npos ? 4 : 0) |
                    (permissions.find('w') != permissions.npos ? 2 : 0) |
                    (permissions.find('x') != permissions.npos ? 1 : 0);
    AppendLittleEndian(&bytes, code, 2);
    AppendLittleEndian(&bytes, bits, 2);
    AppendLittleEndian(&bytes, id.empty() ? kNoId : static_cast<uint32_t>(std::stoul(id)), 4);
  }
  return bytes;
}

unsigned Number(const std::string& digits, int base) {
  return static_cast<unsigned>(std::stoul(digits, nullptr, base));
}

// The reference points into the fixture's vector, so it holds only until another entry is added. A
// folder at the path does not count as a file.
File& FileAt(Scenario* scenario, const std::string& path) {
  for (auto& [at, file] : scenario->fixture) {
    if (at == path && file) return *file;
  }
  throw std::runtime_error("no file " + path + " in the fixture");
}

Need NeedOf(const std::string& words, bool as_root) {
  Need need{.call = "", .conditions = {}, .as_root = as_root, .words = words};
  // A line has no more words than characters, so its size as the count splits at every space.
  // "openat in=db/sub ok" gives the call openat and the conditions {"in", "db/sub"} and {"ok",
  // ""}.
  std::vector<std::string> parts = Split(words, words.size());
  need.call = parts.at(0);
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t equals = parts[i].find('=');
    need.conditions.emplace_back(parts[i].substr(0, equals),
                                 equals == std::string::npos ? "" : parts[i].substr(equals + 1));
  }
  return need;
}

// Adds the item `word` with its `values` to the scenario.
void Add(Scenario* scenario, const std::string& word, const std::string& values) {
  if (word == "statement") {
    scenario->statement = Expanded(values);
    // Looks at the expanded text, and only for this spelling in capitals.
    scenario->drop_database = scenario->statement.starts_with("DROP DATABASE");
  } else if (word == "use") {
    scenario->database = values;
  } else if (word == "success") {
    scenario->success = Expanded(values);
  } else if (word == "failure") {
    scenario->failure = "!Failed to " + Expanded(values) + " because ";
  } else if (word == "folder") {
    scenario->fixture.emplace_back(values, std::nullopt);
  } else if (word == "file") {
    std::vector<std::string> parts = Split(values, 3);
    // The text may be left out, for an empty file, but the octal permissions may not: at() throws
    // without them.
    File file{.text = parts.size() > 2 ? Expanded(parts[2]) : "",
              .permissions = Number(parts.at(1), 8)};
    scenario->fixture.emplace_back(parts[0], file);
  } else if (word == "owner") {
    std::vector<std::string> parts = Split(values, 3);
    FileAt(scenario, parts.at(0)).owner = {Number(parts.at(1), 10), Number(parts.at(2), 10)};
  } else if (word == "xattr") {
    std::vector<std::string> parts = Split(values, 3);
    FileAt(scenario, parts.at(0))
        .attributes.emplace_back(parts.at(1), parts.size() > 2 ? Expanded(parts[2]) : "");
  } else if (word == "acl") {
    std::vector<std::string> parts = Split(values, 3);
    std::pair<std::string, std::string> acl = {"system.posix_acl_" + parts.at(1),
                                               AclBytes(parts.at(2))};
    // The start folder is no entry of the fixture, so "." selects the attributes kept for it on
    // the scenario.
    Attributes& attributes =
        parts[0] == "." ? scenario->start_attributes : FileAt(scenario, parts[0]).attributes;
    attributes.push_back(acl);
  } else if (word == "fixed") {
    std::vector<std::string> parts = Split(values, 2);
    scenario->fixed.emplace_back(parts.at(0), ErrorNamed(parts.at(1)));
  } else if (word == "need" || word == "need_as_root") {
    scenario->needs.push_back(NeedOf(values, word == "need_as_root"));
  } else {
    throw std::runtime_error("no item is called " + word);
  }
}

// A test's name is "Calls/StatementFaults.FailOrEndInTurn/" and the scenario's, in 80 characters.
constexpr size_t kLongestName = 42;

void CheckName(const std::string& name) {
  // The prefix named above takes 38 of the 80 characters, which leaves 42.
  if (name.empty() || name.size() > kLongestName) {
    throw std::runtime_error("a scenario's name takes 1 to 42 characters");
  }
  for (char c : name) {
    // islower and isdigit are undefined for a negative char, hence the cast.
    auto letter = static_cast<unsigned char>(c);
    if (!(std::islower(letter) || std::isdigit(letter) || c == '_')) {
      throw std::runtime_error("a scenario's name is of small letters, digits and _");
    }
  }
}

}  // namespace

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::vector<Scenario> ReadScenarios(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the fault scenarios in " + path);
  std::vector<Scenario> scenarios;
  std::string line;
  // Skipped lines are counted too, so that the number in an error is the line's place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> parts = Split(line, 2);
    try {
      if (parts[0] == "scenario") {
        // Refuses a missing name before parts[1] is read below.
        CheckName(parts.size() > 1 ? parts[1] : "");
        scenarios.emplace_back().name = parts[1];
      } else if (scenarios.empty()) {
        throw std::runtime_error("an item before the first scenario");
      } else {
        Add(&scenarios.back(), parts[0], parts.size() > 1 ? parts[1] : "");
      }
    } catch (const std::exception& error) {
      // Also catches what at(), stoi and stoul throw, so a missing or malformed value is reported
      // with its line too.
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + error.what());
    }
  }
  return scenarios;
}
