#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "storage/os/calls.h"
#include "storage/os/files.h"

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

// A folder holding the file t.csv, removed when it goes, and the layer's calls put back.
class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "open_XXXXXX";
    ASSERT_NE(::mkdtemp(folder_.data()), nullptr);
    int fd = ::open((folder_ + "/t.csv").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(os::OpenFolder(folder_, &dir_).ok());
    opens = looks = replaced_opens = 0;
    os::calls.openat = ReplacedOpen;
    os::calls.fstatat = CountedLook;
  }
  void TearDown() override {
    os::calls = os::kSystemCalls;
    ::unlink((folder_ + "/t.csv").c_str());
    ::rmdir(folder_.c_str());
  }

  std::string folder_;
  os::Descriptor dir_;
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
