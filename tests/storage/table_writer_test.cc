// A new table file's making where what a single statement cannot meet happens: every scratch
// name taken, the scratch file's close failing, the look at the scratch name failing after a
// move that found the name taken; each through stand-ins in the layer's table.
#include "storage/table_file/table_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/os/calls.h"

namespace {

bool IsScratch(std::string_view name) {
  return name.starts_with(".t.csv.") || name.starts_with(".csvdb.");
}

int scratch_creates = 0;

// Every scratch name is taken, by files of someone else.
int ScratchNamesTaken(int folder, const char* name, int flags, mode_t permissions) {
  if ((flags & O_EXCL) != 0 && IsScratch(name)) {
    ++scratch_creates;
    errno = EEXIST;
    return -1;
  }
  return os::kSystemCalls.openat(folder, name, flags, permissions);
}

// The close of a file written to reports that what was written is lost, as NFS may.
int LostClose(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  int closed = os::kSystemCalls.close(fd);
  if (closed != 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return closed;
  errno = EIO;
  return -1;
}

// A look at a scratch name fails.
int ScratchLookFails(int folder, const char* name, struct stat* info, int flags) {
  if (IsScratch(name)) {
    errno = EIO;
    return -1;
  }
  return os::kSystemCalls.fstatat(folder, name, info, flags);
}

// A database folder with its lock file, removed when it goes, and the layer's calls put back.
class TableWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "table_writer_XXXXXX";
    ASSERT_NE(::mkdtemp(path_.data()), nullptr);
    ASSERT_TRUE(os::OpenFolder(path_, &folder_).ok());
    int lock = ::open((path_ + "/.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    lock_.Reset(lock);
    scratch_creates = 0;
  }
  void TearDown() override {
    os::calls = os::kSystemCalls;
    std::filesystem::remove_all(path_);
  }

  // The entries of the folder but the lock file.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      std::string name = entry.path().filename().string();
      if (name != ".lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string path_;
  os::Descriptor folder_;
  os::Descriptor lock_;
};

TEST_F(TableWriterTest, EveryScratchNameTakenIsGivenUpAfterAHundred) {
  os::calls.openat = ScratchNamesTaken;
  LockBudget budget;
  std::string scratch;
  EXPECT_TRUE(
      CreateTableFile(folder_, "t.csv", "a\nb\n", &budget, lock_, &scratch).IsAlreadyThere());
  EXPECT_EQ(scratch_creates, 100);
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(TableWriterTest, AScratchFileWhoseCloseFailsIsNoTable) {
  os::calls.close = LostClose;
  LockBudget budget;
  std::string scratch;
  EXPECT_EQ(CreateTableFile(folder_, "t.csv", "a\nb\n", &budget, lock_, &scratch).description(),
            "Input/output error");
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

// A move that finds the name taken, by another process's table, is told as such, and the
// scratch file goes, even where the look that would tell a move sent twice fails.
TEST_F(TableWriterTest, ANameTakenMeanwhileIsNoMoveOfOurs) {
  std::FILE* other = std::fopen((path_ + "/t.csv").c_str(), "w");
  ASSERT_NE(other, nullptr);
  ASSERT_GE(std::fputs("x\ny\n", other), 0);
  ASSERT_EQ(std::fclose(other), 0);
  for (bool look_fails : {false, true}) {
    SCOPED_TRACE(look_fails ? "the look fails" : "the look answers");
    os::calls.fstatat = look_fails ? ScratchLookFails : os::kSystemCalls.fstatat;
    LockBudget budget;
    std::string scratch;
    EXPECT_TRUE(
        CreateTableFile(folder_, "t.csv", "a\nb\n", &budget, lock_, &scratch).IsAlreadyThere());
    EXPECT_EQ(Entries(), std::vector<std::string>{"t.csv"});
  }
}

}  // namespace
