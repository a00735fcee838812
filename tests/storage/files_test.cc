#include "storage/os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// A folder holding the file f and the link l to it, removed when it goes.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open(Path("/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::symlink("f", Path("/l").c_str()), 0);
  }
  // The path of `name` ("/f") in the folder.
  std::string Path(const char* name) const { return folder_.path() + name; }

  test_support::TempFolder folder_{"files"};
};

// A name that is not there is missing, also where a folder on its way is a file or is gone,
// whichever look asks; only another failure is one.
TEST_F(FilesTest, ANameNotThereIsMissingWhateverStandsOnItsWay) {
  for (const char* name : {"/missing", "/f/below", "/missing/below"}) {
    SCOPED_TRACE(name);
    std::string path = Path(name);
    os::Kind kind = os::Kind::kRegular;
    os::FileId id;
    os::FileInfo info;
    info.kind = os::Kind::kRegular;
    EXPECT_TRUE(os::KindAt(os::WorkingFolder(), path, &kind, nullptr).ok());
    EXPECT_EQ(kind, os::Kind::kMissing);
    kind = os::Kind::kRegular;
    EXPECT_TRUE(os::EntryAt(os::WorkingFolder(), path, &kind, &id).ok());
    EXPECT_EQ(kind, os::Kind::kMissing);
    EXPECT_TRUE(os::InfoAt(os::WorkingFolder(), path, &info).ok());
    EXPECT_EQ(info.kind, os::Kind::kMissing);
  }
}

int DeniedLook(int, const char*, struct stat*, int) {
  errno = EACCES;
  return -1;
}

TEST_F(FilesTest, AFailedLookIsAFailure) {
  test_support::StandIn look(&os::SystemCalls::fstatat, DeniedLook);
  os::Kind kind;
  os::FileInfo info;
  EXPECT_EQ(os::KindAt(os::WorkingFolder(), Path("/f"), &kind, nullptr).description(),
            std::strerror(EACCES));
  EXPECT_EQ(os::InfoAt(os::WorkingFolder(), Path("/f"), &info).description(),
            std::strerror(EACCES));
}

// A target that fills the whole buffer may have been cut short, as a network file system can
// give one longer than any local link holds.
ssize_t FullTarget(int, const char*, char* target, size_t capacity) {
  std::memset(target, 'x', capacity);
  return static_cast<ssize_t>(capacity);
}

TEST_F(FilesTest, ALinksTargetIsReadWholeOrNotAtAll) {
  std::string target;
  ASSERT_TRUE(os::LinkTargetAt(os::WorkingFolder(), Path("/l"), &target).ok());
  EXPECT_EQ(target, "f");
  EXPECT_EQ(os::LinkTargetAt(os::WorkingFolder(), Path("/f"), &target).description(),
            std::strerror(EINVAL));
  EXPECT_EQ(os::LinkTargetAt(os::WorkingFolder(), Path("/missing"), &target).description(),
            std::strerror(ENOENT));
  test_support::StandIn read_link(&os::SystemCalls::readlinkat, FullTarget);
  EXPECT_EQ(os::LinkTargetAt(os::WorkingFolder(), Path("/l"), &target).description(),
            std::strerror(ENAMETOOLONG));
  EXPECT_EQ(target, "f");
}

int removal_error = 0;

int FailedRemoval(int, const char*) {
  errno = removal_error;
  return -1;
}

// An attribute already gone is removed; any other failure of its removal is one.
TEST_F(FilesTest, RemovingAnAttributeThatIsNotThereSucceeds) {
  int fd = ::open(Path("/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  test_support::StandIn removal(&os::SystemCalls::fremovexattr, FailedRemoval);
  removal_error = ENODATA;
  EXPECT_TRUE(os::RemoveAttribute(fd, "system.posix_acl_access").ok());
  removal_error = EPERM;
  EXPECT_EQ(os::RemoveAttribute(fd, "system.posix_acl_access").description(), std::strerror(EPERM));
  ASSERT_EQ(::close(fd), 0);
}

}  // namespace
