#include "storage/names/folder_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/os/calls.h"
#include "storage/os/error.h"
#include "storage/os/files.h"
#include "tests/test_support/scoped.h"

namespace {

// How the stand-ins answer: each removal of a file or folder in the top, once made, may be
// answered with `removed_error` as if another process had removed the entry first, or fail with
// `kept_error` without being made; a listing may give no entry's kind, as some file systems do.
int removed_error = 0;
int kept_error = 0;
int kept_flags = -1;  // the unlinkat flags that kept_error applies to
bool unknown_kinds = false;
int rewind_error = 0;  // the error that starting a listing over fails with, or 0

int ScriptedUnlink(int folder, const char* name, int flags) {
  // The top's removal answers as each case says (Remove).
  if (std::strcmp(name, "top") == 0) return os::kSystemCalls.unlinkat(folder, name, flags);
  if (kept_error != 0 && flags == kept_flags) {
    errno = kept_error;
    return -1;
  }
  int returned = os::kSystemCalls.unlinkat(folder, name, flags);
  if (returned != 0 || removed_error == 0) return returned;
  errno = removed_error;
  return -1;
}

ssize_t ScriptedListing(int fd, void* buffer, size_t capacity) {
  ssize_t got = os::kSystemCalls.getdents64(fd, buffer, capacity);
  for (ssize_t at = 0; unknown_kinds && at < got;) {
    auto* entry = reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
    entry->d_type = DT_UNKNOWN;
    at += entry->d_reclen;
  }
  return got;
}

off_t ScriptedRewind(int fd, off_t offset, int whence) {
  if (rewind_error == 0) return os::kSystemCalls.lseek(fd, offset, whence);
  errno = rewind_error;
  return -1;
}

// A folder holding the tree top/{f, sub/{f, deeper/f}}, removed when it goes.
class FolderRemovalTest : public testing::Test {
 protected:
  void SetUp() override {
    removed_error = kept_error = 0;
    kept_flags = -1;
    unknown_kinds = false;
    rewind_error = 0;
  }
  void MakeTree() {
    for (const char* folder : {"/top", "/top/sub", "/top/sub/deeper"}) {
      ASSERT_EQ(::mkdir((work_.path() + folder).c_str(), 0755), 0);
    }
    for (const char* file : {"/top/f", "/top/sub/f", "/top/sub/deeper/f"}) {
      int fd = ::open((work_.path() + file).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::close(fd), 0);
    }
  }

  // Empties top with the stand-ins in place and removes it, as a drop does; the top's own
  // removal answers `top_error`, if not 0, every time. Returns the outcome, and in `*tries` how
  // often the top's removal was tried.
  os::Status Remove(int top_error, int* tries) {
    os::Descriptor parent;
    os::Descriptor top;
    EXPECT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), work_.path(), &parent).ok());
    EXPECT_TRUE(os::OpenFolderAt(parent, "top", &top).ok());
    test_support::StandIn unlink(&os::SystemCalls::unlinkat, ScriptedUnlink);
    test_support::StandIn listing(&os::SystemCalls::getdents64, ScriptedListing);
    test_support::StandIn rewind(&os::SystemCalls::lseek, ScriptedRewind);
    *tries = 0;
    FolderEmptying emptying(top);
    os::Status s;
    do {
      s = emptying.RemoveEntries();
      if (!s.ok()) break;
      ++*tries;
      s = top_error == 0 ? os::RemoveFolderAt(parent, "top") : os::FromCode(top_error);
    } while (emptying.ListAgainAfter(&s));
    return s;
  }

  bool Exists(const std::string& path) const {
    struct stat info;
    return ::lstat((work_.path() + path).c_str(), &info) == 0;
  }

  test_support::TempFolder work_{"removal"};
};

// Whatever the listing tells of each entry, and whoever removes an entry first, the tree goes:
// a folder listed as no folder is found one when it cannot be removed as a file.
TEST_F(FolderRemovalTest, RemovesTheTreeWhateverItsListingSays) {
  struct Case {
    const char* what;
    bool unknown_kinds;
    int removed_error;
  };
  const Case cases[] = {
      {"kinds listed", false, 0},
      {"no kind listed", true, 0},
      {"every entry removed by another process first", false, ENOENT},
      {"no kind listed, every entry removed by another first", true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTree();
    unknown_kinds = c.unknown_kinds;
    removed_error = c.removed_error;
    int tries = 0;
    os::Status s = Remove(0, &tries);
    EXPECT_TRUE(s.ok()) << s.description();
    EXPECT_EQ(tries, 1);
    EXPECT_FALSE(Exists("/top"));
  }
}

// A removal that fails leaves what is not yet removed whole; a stale handle is no entry removed
// by another, and a folder that keeps getting entries is listed again a bounded number of times.
TEST_F(FolderRemovalTest, AFailedRemovalFailsTheDrop) {
  struct Case {
    const char* what;
    int error;
    int flags;
    int top_error;
    const char* words;
    int tries;  // of the top's removal
    int rewind_error;
  };
  const Case cases[] = {
      {"a file's removal failing", EIO, 0, 0, "Input/output error", 0, 0},
      {"a file's handle stale", ESTALE, 0, 0, "Stale file handle", 0, 0},
      {"a folder below ever refilled", ENOTEMPTY, AT_REMOVEDIR, 0, "Directory not empty", 0, 0},
      {"a folder below failing", EACCES, AT_REMOVEDIR, 0, "Permission denied", 0, 0},
      {"the top ever refilled", 0, -1, ENOTEMPTY, "Directory not empty", 100, 0},
      {"the top failing", 0, -1, EIO, "Input/output error", 1, 0},
      {"the top removed by another first", 0, -1, ENOENT, "No such file or directory", 1, 0},
      {"the top refilled, and its listing not started over", 0, -1, ENOTEMPTY, "Input/output error",
       1, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTree();
    kept_error = c.error;
    kept_flags = c.flags;
    rewind_error = c.rewind_error;
    int tries = 0;
    os::Status s = Remove(c.top_error, &tries);
    EXPECT_EQ(s.description(), c.words);
    EXPECT_EQ(tries, c.tries);
    EXPECT_TRUE(Exists("/top"));
    ASSERT_EQ(std::system(("rm -rf " + work_.path() + "/top").c_str()), 0);
  }
}

}  // namespace
