// The scenarios of the fault suites, as tests/storage/fault_scenarios.txt writes them; that file
// says what each item means, and tests/storage/fault_injection.py reads it too.
#ifndef CSVDB_TESTS_STORAGE_FAULT_SCENARIOS_H_
#define CSVDB_TESTS_STORAGE_FAULT_SCENARIOS_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// An extended attribute's name and value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

struct File {
  std::string text;
  unsigned permissions = 0644;
  std::optional<std::pair<unsigned, unsigned>> owner = {};  // given where the test runs as root
  Attributes attributes = {};  // ACLs among them, as their attributes hold them
};

// A path of the fixture and what is there: a file, or a folder (nullopt).
using Fixture = std::vector<std::pair<std::string, std::optional<File>>>;

// A call that the clean run must make, so that the scenario is what it says.
struct Need {
  std::string call;                                             // as calls.h names it
  std::vector<std::pair<std::string, std::string>> conditions;  // {"in", "db/sub"}, {"ok", ""}
  bool as_root = false;                                         // needed only when run as root
  std::string words;                                            // as written, to tell of it
};

struct Scenario {
  std::string name;
  std::string statement;
  std::string database;  // the database in use, "" for none
  std::string success;
  std::string failure;  // the start of the failure line
  Fixture fixture;
  Attributes start_attributes;  // set on the start folder once the fixture is built
  std::vector<std::pair<std::string, int>> fixed;  // failures in force in every run
  std::vector<Need> needs;
  bool drop_database = false;
};

// Reads the scenarios in the file at `path`; throws std::runtime_error naming the line that it
// cannot read, so that a scenario written wrong fails the suite rather than running as another.
std::vector<Scenario> ReadScenarios(const std::string& path);

// GoogleTest names a failing scenario by this, not by its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out);

#endif  // CSVDB_TESTS_STORAGE_FAULT_SCENARIOS_H_
