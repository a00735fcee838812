#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "storage/os/calls.h"
#include "storage/os/files.h"
#include "tests/test_support/scoped.h"

namespace {

// How many opens fail as the lookup-then-open of FUSE does when a rename replaced the file
// found, and how many opens and looks were made.
int replaced_opens = 0;
int opens = 0;
int looks = 0;

int ReplacedOpen(int folder, const char* name, int flags, mode_t permissions) {
  ++opens;
  if (replaced_opens > 0) {
    --replaced_opens;
    errno = ENOENT;
    return -1;
  }
  return os::kSystemCalls.openat(folder, name, flags, permissions);
}

int CountedLook(int folder, const char* name, struct stat* st, int flags) {
  ++looks;
  return os::kSystemCalls.fstatat(folder, name, st, flags);
}

// A folder holding the file t.csv, removed when it goes, and the stand-ins of its opens and
// looks, taken back first.
class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open(folder_.Path("t.csv").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), folder_.path(), &dir_).ok());
    opens = looks = replaced_opens = 0;
    open_.emplace(&os::SystemCalls::openat, ReplacedOpen);
    look_.emplace(&os::SystemCalls::fstatat, CountedLook);
  }

  test_support::TempFolder folder_{"open"};
  os::Descriptor dir_;
  std::optional<test_support::StandIn<decltype(os::calls.openat)>> open_;
  std::optional<test_support::StandIn<decltype(os::calls.fstatat)>> look_;
};

TEST_F(OpenTest, AFileReplacedAsItIsOpenedIsOpenedAgain) {
  struct Case {
    std::string name;
    int replaced;  // opens that find the file gone
    bool opened;
    int opens;
    int looks;
  };
  const Case cases[] = {
      {"t.csv", 0, true, 1, 0},
      {"t.csv", 3, true, 4, 3},
      // A name that stays with no file to open is given up, not tried for ever.
      {"t.csv", 1000, false, 100, 99},
      // A missing name is missing at once.
      {"u.csv", 0, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.replaced << " replaced");
    for (int writable = 0; writable < 2; ++writable) {
      opens = looks = 0;
      replaced_opens = c.replaced;
      os::Descriptor file;
      os::Status s = writable ? os::OpenWritableAt(dir_, c.name, &file)
                              : os::OpenWithoutWaitingAt(dir_, c.name, &file);
      EXPECT_EQ(s.ok(), c.opened);
      EXPECT_EQ(s.IsMissing(), !c.opened);
      EXPECT_EQ(opens, c.opens);
      EXPECT_EQ(looks, c.looks);
    }
  }
}

}  // namespace

namespace {

int fstats = 0;

int CountedFstat(int fd, struct stat* st) {
  ++fstats;
  return os::kSystemCalls.fstat(fd, st);
}

int RefusedStatx(int, const char*, int, unsigned int, struct statx*) {
  errno = ENOSYS;
  return -1;
}

int FilterRefusedStatx(int, const char*, int, unsigned int, struct statx*) {
  errno = EPERM;
  return -1;
}

// A file system that keeps nothing of the file: statx succeeds and tells no kind.
int StatxWithoutKind(int folder, const char* name, int flags, unsigned int, struct statx* st) {
  int done = os::kSystemCalls.statx(folder, name, flags, STATX_INO, st);
  st->stx_mask &= ~static_cast<unsigned int>(STATX_TYPE);
  return done;
}

// The kind of an open table from what its open learned, and from fstat where statx cannot tell:
// the statx that answers, and each way it may not.
TEST(KindAsOpenedTest, TellsTheKindWhateverStatxAnswers) {
  test_support::TempFolder folder("kind");
  int file = ::open(folder.Path("t.csv").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  int dir = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  using Statx = int (*)(int, const char*, int, unsigned int, struct statx*);
  const std::pair<Statx, int> cases[] = {{os::kSystemCalls.statx, 0},
                                         {RefusedStatx, 1},
                                         {FilterRefusedStatx, 1},
                                         {StatxWithoutKind, 1}};
  for (const auto& [statx, fstats_wanted] : cases) {
    fstats = 0;
    os::Kind of_file = os::Kind::kMissing;
    os::Kind of_folder = os::Kind::kMissing;
    {
      test_support::StandIn kind_look(&os::SystemCalls::statx, statx);
      test_support::StandIn look(&os::SystemCalls::fstat, CountedFstat);
      EXPECT_TRUE(os::KindAsOpened(file, &of_file).ok());
      EXPECT_TRUE(os::KindAsOpened(dir, &of_folder).ok());
    }
    EXPECT_EQ(of_file, os::Kind::kRegular);
    EXPECT_EQ(of_folder, os::Kind::kFolder);
    EXPECT_EQ(fstats, 2 * fstats_wanted);
  }
  ASSERT_EQ(::close(file), 0);
  ASSERT_EQ(::close(dir), 0);
  ASSERT_EQ(::unlink(folder.Path("t.csv").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
