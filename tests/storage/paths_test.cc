/*
 * Pins down which names count as one path component and how folder, database and table names
 * combine into paths. The table path cases work on process-wide state: they set program_path_init,
 * switch databases with UseDatabase, read back program_path and DatabaseInUse, then restore what
 * they changed.
 */
#include "storage/names/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(IsValidNameTest, AcceptsOnlySinglePathComponents) {
  // Only the exact names "." and ".." are refused for their dots, so "..." passes; a slash
  // anywhere refuses the name.
  const std::pair<std::string, bool> cases[] = {
      {"db_1", true}, {"...", true},   {".hidden", true}, {"a.csv", true},
      {"-", true},    {"", false},     {".", false},      {"..", false},
      {"a/b", false}, {"/etc", false}, {"../x", false},   {"/", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsValidName(name), valid) << name;
}

TEST(TablePathTest, NamesTheTableFileInTheDatabaseInUseFromTheStartFolder) {
  const std::string saved_init = program_path_init;
  const std::string saved = DatabaseInUse();
  const std::pair<std::string, std::string> folders[] = {{"/start", "/start/db"}, {"/", "/db"}};
  for (const auto& [start, folder] : folders) {
    program_path_init = start;
    UseDatabase("db");
    UseDatabase("");
    EXPECT_EQ(program_path, start);
    EXPECT_EQ(TablePath(DatabaseInUse(), "t"), "t.csv");
    EXPECT_EQ(DatabaseInUse(), "");
    UseDatabase("db");
    EXPECT_EQ(program_path, folder);
    // The path stays relative to the start folder, so it is "db/t.csv" and not "/start/db/t.csv".
    EXPECT_EQ(TablePath(DatabaseInUse(), "t"), "db/t.csv");
    EXPECT_EQ(DatabaseInUse(), "db");
  }
  // The start folder goes back first, because UseDatabase derives program_path from it.
  program_path_init = saved_init;
  UseDatabase(saved);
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
  // The suffix is added even to a name that already ends in it.
  EXPECT_EQ(TableFileName(".csv"), ".csv.csv");
}

}  // namespace
