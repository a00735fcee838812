#include "storage/names/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsValidNameTest, AcceptsOnlySinglePathComponents) {
  const std::pair<std::string, bool> cases[] = {
      {"db_1", true}, {"...", true},   {".hidden", true}, {"a.csv", true},
      {"-", true},    {"", false},     {".", false},      {"..", false},
      {"a/b", false}, {"/etc", false}, {"../x", false},   {"/", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsValidName(name), valid) << name;
}

TEST(TablePathTest, NamesTheTableFileInTheDatabaseInUseFromTheStartFolder) {
  const std::string saved_init = program_path_init;
  const std::string saved = program_path;
  for (const std::string start : {"/start", "/"}) {
    program_path_init = start;
    program_path = start;
    EXPECT_EQ(TablePath(DatabaseInUse(), "t"), "t.csv");
    EXPECT_EQ(DatabaseInUse(), "");
    JoinPath(start, "db", &program_path);
    EXPECT_EQ(TablePath(DatabaseInUse(), "t"), "db/t.csv");
    EXPECT_EQ(DatabaseInUse(), "db");
  }
  program_path_init = saved_init;
  program_path = saved;
}

TEST(JoinPathTest, AddsOneSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"/start", "/start/db"}, {"/", "/db"}, {"", "/db"}};
  for (const auto& [folder, joined] : cases) {
    // In a path that held a longer one before, as csvdb's paths do from statement to statement,
    // and in one that held none.
    for (std::string path : {"/a/longer/path/left/from/before", ""}) {
      JoinPath(folder, "db", &path);
      EXPECT_EQ(path, joined) << "from \"" << folder << "\"";
    }
  }
  EXPECT_EQ(TableFileName("t"), "t.csv");
  EXPECT_EQ(TableFileName(".csv"), ".csv.csv");
}

}  // namespace
