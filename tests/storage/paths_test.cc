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
    program_path = JoinPath(start, "db");
    EXPECT_EQ(TablePath(DatabaseInUse(), "t"), "db/t.csv");
    EXPECT_EQ(DatabaseInUse(), "db");
  }
  program_path_init = saved_init;
  program_path = saved;
}

TEST(JoinPathTest, AddsOneSeparator) {
  EXPECT_EQ(JoinPath("/start", "db"), "/start/db");
  EXPECT_EQ(JoinPath("/", "db"), "/db");
  EXPECT_EQ(TableFileName("t"), "t.csv");
  EXPECT_EQ(TableFileName(".csv"), ".csv.csv");
}

}  // namespace
