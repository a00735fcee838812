#include "storage/locks/database_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/locks/names_lock.h"
#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

int flocks_of_nothing = 0;

// An flock as when other machines hold the start folder's names lock for longer than a
// statement waits: it is never free. Counts the locks asked of no descriptor.
int NamesHeldElsewhere(int fd, int operation) {
  if (fd < 0) ++flocks_of_nothing;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[4096];
  ssize_t size = ::readlink(link.c_str(), path, sizeof path);
  std::string target = size > 0 ? std::string(path, static_cast<size_t>(size)) : "";
  if ((operation & (LOCK_SH | LOCK_EX)) != 0 && target.ends_with(kNamesLockName)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return os::kSystemCalls.flock(fd, operation);
}

// A drop whose database has no lock file looks at the database under the names lock before it
// makes one; where its budget runs out there, it is locked out, and holds nothing. The lock
// that was never had is not waited for as if another drop held it.
TEST(LockDatabaseTest, ABudgetSpentOnTheNamesLockIsLockedOut) {
  test_support::TempFolder start("database_lock");
  test_support::InFolder in_start(start.path());
  ASSERT_EQ(::mkdir("db", 0755), 0);
  int names = ::open(std::string(kNamesLockName).c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(names, 0);
  ASSERT_EQ(::close(names), 0);
  StatementLocks locks;
  os::Status s;
  {
    test_support::StandIn flock(&os::SystemCalls::flock, NamesHeldElsewhere);
    s = LockDatabase("db", &locks);
  }
  EXPECT_TRUE(s.IsLocked()) << s.description();
  EXPECT_EQ(flocks_of_nothing, 0);
  EXPECT_LT(locks.database_lock.get(), 0);
  EXPECT_NE(::access(".db.csvdb-lock", F_OK), 0) << "a lock file was made without the names lock";
  ASSERT_EQ(::unlink(std::string(kNamesLockName).c_str()), 0);
  ASSERT_EQ(::rmdir("db"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(start.path()));
}

}  // namespace
