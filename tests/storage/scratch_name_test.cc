#include "storage/names/scratch_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

// The names, each put in a buffer that held another name before, as csvdb's does.
std::string ScratchFor(std::string_view file, uint64_t random) {
  std::string name = ".a.longer.name.left.from.before.csv.abcdef";
  ScratchName(file, random, &name);
  return name;
}

std::string ShortScratch(uint64_t random) {
  std::string name = ".a.longer.name.left.from.before.csv.abcdef";
  ShortScratchName(random, &name);
  return name;
}

// No scratch name may ever be a table's file, whatever the table is called.
TEST(ScratchNameTest, IsNeverATableFile) {
  for (std::string file : {"t.csv", "t_temp.csv", ".csv", "x.csv.csv"}) {
    for (uint64_t random : {uint64_t{0}, uint64_t{61}, ~uint64_t{0}}) {
      std::string name = ScratchFor(file, random);
      EXPECT_TRUE(name.starts_with("." + file + ".")) << name;
      EXPECT_EQ(name.size(), file.size() + 8) << name;
      EXPECT_FALSE(name.ends_with(".csv")) << name;
    }
  }
  EXPECT_EQ(ScratchFor("t.csv", 0), ".t.csv.000000");
  EXPECT_EQ(ShortScratch(61), ".csvdb.z00000");
}

TEST(ScratchNameTest, DrawsAnotherNameEachTime) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(ShortScratch(ScratchRandom()));
  EXPECT_EQ(names.size(), 1000u);
}

}  // namespace
