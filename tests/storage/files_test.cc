#include "storage/os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// An empty folder, open, removed with what it holds when it goes.
class ScratchFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), folder_.path(), &dir_).ok());
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // Makes the file `name` holding `text`, and returns it open for reading.
  os::Descriptor File(const std::string& name, const std::string& text = "") {
    int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::close(fd), 0);
    os::Descriptor file;
    EXPECT_TRUE(os::OpenForReadingAt(os::WorkingFolder(), Path(name), &file).ok());
    return file;
  }

  test_support::TempFolder folder_{"files"};
  os::Descriptor dir_;
};

bool ClosedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(ScratchFolderTest, OpensMakeWhatTheyPromiseAndNoDescriptorOutlivesAnExec) {
  os::Descriptor table = File("t.csv");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("t.csv", Path("link").c_str()), 0);
  EXPECT_TRUE(ClosedOnExec(table.get()));
  os::Descriptor scratch;
  ASSERT_TRUE(os::CreateExclusiveAt(dir_, "scratch", 0644, &scratch).ok());
  EXPECT_TRUE(ClosedOnExec(scratch.get()));
  EXPECT_TRUE(os::CreateExclusiveAt(dir_, "scratch", 0644, &scratch).IsAlreadyThere());
  // A folder's open refuses a file, which no name can be resolved in.
  os::Descriptor folder;
  EXPECT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), Path("t.csv"), &folder).IsMissing());
  EXPECT_EQ(folder.get(), -1);
  // A lock file is made only where nothing is, and never opened through a link.
  os::Descriptor lock;
  EXPECT_TRUE(os::CreateLockFileAt(os::WorkingFolder(), Path("t.csv"), &lock).IsAlreadyThere());
  EXPECT_TRUE(os::CreateLockFileAt(os::WorkingFolder(), Path("link"), &lock).IsAlreadyThere());
  EXPECT_EQ(lock.get(), -1);
  EXPECT_TRUE(os::OpenLockFileAt(os::WorkingFolder(), Path("link"), &lock).IsUnopenable());
  EXPECT_TRUE(os::OpenWritableLockFileAt(os::WorkingFolder(), Path("link"), &lock).IsUnopenable());
  EXPECT_EQ(lock.get(), -1);
  // A FIFO opens at once, for reading and for writing, with no one at its other end.
  EXPECT_TRUE(os::OpenWritableLockFileAt(os::WorkingFolder(), Path("fifo"), &lock).ok());
  EXPECT_TRUE(ClosedOnExec(lock.get()));
  ASSERT_TRUE(os::CreateLockFileAt(os::WorkingFolder(), Path("lock"), &lock).ok());
  EXPECT_TRUE(ClosedOnExec(lock.get()));
  EXPECT_EQ(::fcntl(lock.get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// getcwd answers ERANGE while the buffer is shorter than the path; these sizes were asked.
std::vector<size_t> cwd_sizes;

char* LongPathGetcwd(char* buffer, size_t size) {
  cwd_sizes.push_back(size);
  // A buffer that grows no more is a failure, not a wait without end.
  if (cwd_sizes.size() > 20) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (size < 1500) {
    errno = ERANGE;
    return nullptr;
  }
  return os::kSystemCalls.getcwd(buffer, size);
}

TEST_F(ScratchFolderTest, AWorkingFolderLongerThanAFirstGuessIsReadWhole) {
  test_support::StandIn long_path(&os::SystemCalls::getcwd, LongPathGetcwd);
  std::string path;
  ASSERT_TRUE(os::CurrentFolder(&path).ok());
  EXPECT_EQ(path, std::filesystem::current_path().string());
  ASSERT_GE(cwd_sizes.size(), 2u);
  for (size_t i = 1; i < cwd_sizes.size(); ++i) EXPECT_GT(cwd_sizes[i], cwd_sizes[i - 1]);
  EXPECT_LE(cwd_sizes.back(), 2 * 1500u);
}

int interrupted_reads = 0;

ssize_t InterruptedRead(int fd, void* buffer, size_t capacity) {
  if (interrupted_reads > 0) {
    --interrupted_reads;
    errno = EINTR;
    return -1;
  }
  return os::kSystemCalls.read(fd, buffer, capacity);
}

// A read that a signal interrupts is made again, up to the file's end and at it.
TEST_F(ScratchFolderTest, AnInterruptedReadIsMadeAgain) {
  os::Descriptor table = File("t.csv", "a\nb\n");
  test_support::StandIn interrupted_read(&os::SystemCalls::read, InterruptedRead);
  char buffer[16];
  size_t got = 99;
  interrupted_reads = 1;
  ASSERT_TRUE(os::ReadSome(table.get(), buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(std::string(buffer, got), "a\nb\n");
  interrupted_reads = 1;
  ASSERT_TRUE(os::ReadSome(table.get(), buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(got, 0u);
}

// Linux lists at most 65,536 bytes of attribute names and gives values of as many bytes; the
// stand-ins answer as it does for a file that holds that much, ERANGE to a shorter buffer.
constexpr size_t kLinuxMost = 65536;

ssize_t FullList(int, char* names, size_t capacity) {
  if (capacity < kLinuxMost) {
    errno = ERANGE;
    return -1;
  }
  // 4,096 names of 15 letters and their NULs.
  for (size_t at = 0; at < kLinuxMost; at += 16) {
    std::snprintf(names + at, 16, "user.n%09zu", at / 16);
  }
  return static_cast<ssize_t>(kLinuxMost);
}

ssize_t FullValue(int, const char*, void* value, size_t capacity) {
  if (capacity < kLinuxMost) {
    errno = ERANGE;
    return -1;
  }
  std::memset(value, 'v', kLinuxMost);
  return static_cast<ssize_t>(kLinuxMost);
}

TEST_F(ScratchFolderTest, ExtendedAttributesAsLongAsLinuxGivesFit) {
  os::Descriptor table = File("t.csv");
  test_support::StandIn full_list(&os::SystemCalls::flistxattr, FullList);
  test_support::StandIn full_value(&os::SystemCalls::fgetxattr, FullValue);
  std::vector<std::string> names;
  ASSERT_TRUE(os::ListAttributes(table.get(), &names).ok());
  ASSERT_EQ(names.size(), 4096u);
  EXPECT_EQ(names.back(), "user.n000004095");
  std::string value;
  bool present = false;
  ASSERT_TRUE(os::GetAttribute(table.get(), "user.n000000000", &value, &present).ok());
  EXPECT_TRUE(present);
  EXPECT_EQ(value, std::string(kLinuxMost, 'v'));
}

TEST_F(ScratchFolderTest, AnAttributeIsGivenOverAnyItHadAndTakenAwayWhetherItHadOneOrNot) {
  os::Descriptor table = File("t.csv");
  int fd = ::open(Path("t.csv").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  if (::fsetxattr(fd, "user.probe", "", 0, 0) != 0) {
    GTEST_SKIP() << "no user attributes in " << folder_.path() << ": " << std::strerror(errno);
  }
  ASSERT_EQ(::fremovexattr(fd, "user.probe"), 0);
  std::string value = "kept";
  bool present = true;
  ASSERT_TRUE(os::GetAttribute(fd, "user.a", &value, &present).ok());
  EXPECT_FALSE(present);
  EXPECT_EQ(value, "");
  ASSERT_TRUE(os::SetAttribute(fd, "user.a", "first").ok());
  ASSERT_TRUE(os::SetAttribute(fd, "user.a", "second").ok());
  ASSERT_TRUE(os::GetAttribute(fd, "user.a", &value, &present).ok());
  EXPECT_TRUE(present);
  EXPECT_EQ(value, "second");
  // errno as an earlier failure left it, which a success must not be read by.
  errno = EIO;
  EXPECT_TRUE(os::RemoveAttribute(fd, "user.a").ok());
  EXPECT_TRUE(os::RemoveAttribute(fd, "user.a").ok());
  ASSERT_TRUE(os::GetAttribute(fd, "user.a", &value, &present).ok());
  EXPECT_FALSE(present);
  ASSERT_EQ(::close(fd), 0);
}

int RefusedStatx(int, const char*, int, unsigned int, struct statx*) {
  errno = ENOSYS;
  return -1;
}

int FailedFstat(int, struct stat*) {
  errno = EIO;
  return -1;
}

TEST_F(ScratchFolderTest, AKindThatNoCallCanTellIsAFailure) {
  os::Descriptor table = File("t.csv");
  test_support::StandIn refused_statx(&os::SystemCalls::statx, RefusedStatx);
  test_support::StandIn failed_fstat(&os::SystemCalls::fstat, FailedFstat);
  os::Kind kind = os::Kind::kRegular;
  EXPECT_EQ(os::KindAsOpened(table.get(), &kind).description(), "Input/output error");
}

TEST_F(ScratchFolderTest, AFolderListedAgainFromItsStartGivesEveryEntryAgain) {
  for (const char* name : {"a", "b", "c"}) File(name);
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  auto all = [this] {
    std::vector<std::string> names;
    std::vector<os::Entry> entries;
    do {
      EXPECT_TRUE(os::ReadEntries(dir_, &entries).ok());
      for (const os::Entry& e : entries) names.push_back(e.name + (e.folder ? "/" : ""));
    } while (!entries.empty());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> expected = {"a", "b", "c", "d/"};
  EXPECT_EQ(all(), expected);
  ASSERT_TRUE(os::Rewind(dir_).ok());
  EXPECT_EQ(all(), expected);
}

// Where a listing starts over: an offset other than the start is past an entry on a file system
// whose offsets are not the entries' places, as a hash's are.
off_t rewound_to = -1;

off_t RecordedLseek(int fd, off_t offset, int whence) {
  rewound_to = whence == SEEK_SET ? offset : -1;
  return os::kSystemCalls.lseek(fd, offset, whence);
}

TEST_F(ScratchFolderTest, AListingStartsOverAtItsStart) {
  test_support::StandIn recorded_lseek(&os::SystemCalls::lseek, RecordedLseek);
  ASSERT_TRUE(os::Rewind(dir_).ok());
  EXPECT_EQ(rewound_to, 0);
}

// The descriptors that close was asked to close.
std::vector<int> closed;

int RecordedClose(int fd) {
  closed.push_back(fd);
  return os::kSystemCalls.close(fd);
}

// A descriptor moved away holds none, so that it closes none as it goes, the standard input's
// least of all.
TEST_F(ScratchFolderTest, ADescriptorMovedAwayClosesNothing) {
  test_support::StandIn recorded_close(&os::SystemCalls::close, RecordedClose);
  int fd = -1;
  {
    os::Descriptor table = File("t.csv");
    fd = table.get();
    closed.clear();
    os::Descriptor moved(std::move(table));
    os::Descriptor assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fd);
  }
  { os::Descriptor never_opened; }
  EXPECT_EQ(closed, std::vector<int>{fd});
}

// An faccessat as the kernel answers a user other than root for a folder that they may write in
// but not search through, as a folder of mode 0666 is.
int WritableNotSearchable(int, const char*, int mode, int) {
  if ((mode & X_OK) == 0) return 0;
  errno = EACCES;
  return -1;
}

// Names can be changed only in a folder that this process may both write in and search through.
TEST_F(ScratchFolderTest, AFolderWithoutSearchPermissionIsNotChangeable) {
  EXPECT_TRUE(os::CheckChangeableAt(os::WorkingFolder(), folder_.path()).ok());
  test_support::StandIn not_searchable(&os::SystemCalls::faccessat, WritableNotSearchable);
  EXPECT_EQ(os::CheckChangeableAt(os::WorkingFolder(), folder_.path()).description(),
            std::strerror(EACCES));
}

// A list of attribute names that fits at once, with errno left as ERANGE, as a success may leave
// it.
ssize_t ListFitsLeavingErange(int, char* names, size_t capacity) {
  static constexpr char kList[] = "user.a\0user.b";
  if (capacity < sizeof kList) return -1;
  std::memcpy(names, kList, sizeof kList);
  errno = ERANGE;
  return static_cast<ssize_t>(sizeof kList);
}

TEST_F(ScratchFolderTest, AListThatFitsAtOnceIsTakenOnceWhateverErrnoSays) {
  os::Descriptor table = File("t.csv");
  test_support::StandIn fits_leaving_erange(&os::SystemCalls::flistxattr, ListFitsLeavingErange);
  std::vector<std::string> names;
  ASSERT_TRUE(os::ListAttributes(table.get(), &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.b"}));
}

}  // namespace
