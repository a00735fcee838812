#include "tests/test_support/scoped.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace test_support {
namespace {

// lstat does not follow links, so a link to nothing still counts as existing.
bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::string CurrentFolder() {
  char path[PATH_MAX];
  return ::getcwd(path, sizeof path) != nullptr ? path : "";
}

int Refused(int, int) {
  errno = ENOLCK;
  return -1;
}

int Busy(int, int) {
  errno = EWOULDBLOCK;
  return -1;
}

TEST(TempFolderTest, IsFreshAndGoesWithWhatItHolds) {
  std::string kept;
  {
    TempFolder first("scoped");
    TempFolder second("scoped");
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.Path("f"), first.path() + "/f");
    // A file inside a subfolder makes the removal recursive; rmdir alone would fail.
    ASSERT_EQ(::mkdir(first.Path("sub").c_str(), 0755), 0);
    int fd = ::open(first.Path("sub/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    kept = first.path();
  }
  EXPECT_FALSE(Exists(kept));
}

TEST(TempFolderTest, ThrowsWhereNoFolderCanBeMade) {
  EXPECT_ANY_THROW(TempFolder("/nowhere/at/all", "scoped"));
}

TEST(InFolderTest, GoesBackToTheFolderBefore) {
  std::string before = CurrentFolder();
  TempFolder folder("scoped");
  {
    InFolder in(folder.path());
    // getcwd gives a path free of links, so the two match only if the temporary folder's path has
    // none.
    EXPECT_EQ(CurrentFolder(), folder.path());
  }
  EXPECT_EQ(CurrentFolder(), before);
  EXPECT_ANY_THROW(InFolder(folder.Path("missing")));
  EXPECT_EQ(CurrentFolder(), before);
}

// A failed ASSERT leaves the test at once, and the real call is back all the same; a stand-in
// inside another gives back the outer one.
void FailWithAStandIn() {
  StandIn flock(&os::SystemCalls::flock, Refused);
  ASSERT_TRUE(os::calls.flock == nullptr);
}

TEST(StandInTest, PutsBackWhatItFound) {
  // Passes only if the statement fails fatally with a message containing this text.
  EXPECT_FATAL_FAILURE(FailWithAStandIn(), "os::calls.flock");
  EXPECT_EQ(os::calls.flock, os::kSystemCalls.flock);
  {
    StandIn outer(&os::SystemCalls::flock, Refused);
    {
      StandIn inner(&os::SystemCalls::flock, Busy);
      EXPECT_EQ(os::calls.flock, &Busy);
    }
    EXPECT_EQ(os::calls.flock, &Refused);
  }
  EXPECT_EQ(os::calls.flock, os::kSystemCalls.flock);
}

}  // namespace
}  // namespace test_support
