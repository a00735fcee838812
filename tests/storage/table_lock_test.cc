#include "storage/locks/table_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// An flock as NFS answers it: an exclusive lock only through a descriptor open for writing.
int NfsLock(int fd, int operation) {
  int flags = ::fcntl(fd, F_GETFL);
  if ((operation & LOCK_EX) != 0 && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return os::kSystemCalls.flock(fd, operation);
}

int failed_flock_error = 0;

int FailedFlock(int, int) {
  errno = failed_flock_error;
  return -1;
}

// A folder holding the empty table file "t.csv", open as `dir_`.
class OpenLockedTableTest : public testing::Test {
 protected:
  void SetUp() override {
    int made = ::open(folder_.Path("t.csv").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::close(made), 0);
    ASSERT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), folder_.path(), &dir_).ok());
  }

  // Opens and locks "t.csv" into `*table` with flock answered by `flock`.
  os::Status OpenLocked(int (*flock)(int, int), os::Descriptor* table) {
    LockBudget budget;
    os::FileInfo info;
    test_support::StandIn stand_in(&os::SystemCalls::flock, flock);
    return OpenLockedTable(dir_, "t.csv", &budget, table, &info);
  }

  test_support::TempFolder folder_{"table_lock"};
  os::Descriptor dir_;
};

// A lock that fails other than by waiting fails the open with the lock's error, and leaves
// nothing open, so that no descriptor of the first try outlives the failure.
TEST_F(OpenLockedTableTest, AFailedLockLeavesNothingOpen) {
  for (int error : {EIO, ENOLCK}) {
    SCOPED_TRACE(error);
    failed_flock_error = error;
    os::Descriptor table;
    os::Status s = OpenLocked(FailedFlock, &table);
    EXPECT_EQ(s.description(), std::strerror(error));
    EXPECT_LT(table.get(), 0);
  }
}

TEST_F(OpenLockedTableTest, LocksThroughADescriptorOpenForWritingWhereOnlyThatIsLocked) {
  os::Descriptor table;
  EXPECT_TRUE(OpenLocked(NfsLock, &table).ok());
  EXPECT_EQ(::fcntl(table.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  // Held: another descriptor of the file cannot have it.
  int other = ::open(folder_.Path("t.csv").c_str(), O_RDONLY);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  table.Reset(-1);
}

}  // namespace
