#include "storage/paths.h"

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

TEST(JoinPathTest, AddsOneSeparator) {
  EXPECT_EQ(JoinPath("/start", "db"), "/start/db");
  EXPECT_EQ(JoinPath("/", "db"), "/db");
  EXPECT_EQ(TableFileName("t"), "t.csv");
  EXPECT_EQ(TableFileName(".csv"), ".csv.csv");
}

}  // namespace
