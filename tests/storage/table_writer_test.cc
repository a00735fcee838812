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
#include "tests/test_support/scoped.h"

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

// A table's folder, removed with what it holds when it goes.
class TableWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(os::OpenFolder(temp_.path(), &folder_).ok());
    scratch_creates = 0;
  }

  // Creates the table "t.csv" holding two lines, with no lock to look at before it is published.
  os::Status Create() {
    LockBudget budget;
    std::string scratch;
    return CreateTableFile(folder_, "t.csv", "a\nb\n", &budget, -1, &scratch);
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempFolder temp_{"table_writer"};
  os::Descriptor folder_;
};

TEST_F(TableWriterTest, EveryScratchNameTakenIsGivenUpAfterAHundred) {
  test_support::StandIn open(&os::SystemCalls::openat, ScratchNamesTaken);
  EXPECT_TRUE(Create().IsAlreadyThere());
  EXPECT_EQ(scratch_creates, 100);
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(TableWriterTest, AScratchFileWhoseCloseFailsIsNoTable) {
  test_support::StandIn close(&os::SystemCalls::close, LostClose);
  EXPECT_EQ(Create().description(), "Input/output error");
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

// A move that finds the name taken, by another process's table, is told as such, and the
// scratch file goes, even where the look that would tell a move sent twice fails.
TEST_F(TableWriterTest, ANameTakenMeanwhileIsNoMoveOfOurs) {
  std::FILE* other = std::fopen(temp_.Path("t.csv").c_str(), "w");
  ASSERT_NE(other, nullptr);
  ASSERT_GE(std::fputs("x\ny\n", other), 0);
  ASSERT_EQ(std::fclose(other), 0);
  for (bool look_fails : {false, true}) {
    SCOPED_TRACE(look_fails ? "the look fails" : "the look answers");
    test_support::StandIn look(&os::SystemCalls::fstatat,
                               look_fails ? ScratchLookFails : os::kSystemCalls.fstatat);
    EXPECT_TRUE(Create().IsAlreadyThere());
    EXPECT_EQ(Entries(), std::vector<std::string>{"t.csv"});
  }
}

}  // namespace
