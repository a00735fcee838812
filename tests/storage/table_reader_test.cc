#include "storage/table_file/table_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// Opens the file "t.csv" of `folder`, made anew holding `content`, for reading from its start;
// -1 where that fails.
int FileHolding(const test_support::TempFolder& folder, const std::string& content) {
  int fd = ::open(folder.Path("t.csv").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a file holding `content`, whose size the file system reports as `reported`, as ALTER
// does: the head, then every block; returns all it read and whether it saw the file change.
std::string ReadAll(const std::string& content, size_t reported, bool* changed) {
  test_support::TempFolder folder("table_reader");
  int fd = FileHolding(folder, content);
  EXPECT_GE(fd, 0);
  os::FileInfo info;
  info.kind = os::Kind::kRegular;
  info.size = reported;
  TableFileReader reader(fd, info);
  EXPECT_TRUE(reader.ReadHead().ok());
  std::string all(reader.head());
  for (std::string_view block; reader.NextBlock(&block).ok() && !block.empty();) all += block;
  *changed = reader.changed();
  ::close(fd);
  return all;
}

TEST(TableFileReaderTest, ReadsTheWholeFileWhateverSizeItReports) {
  const std::string table = "a,b\nint,int\n";
  const std::string rows = table + std::string(200000, 'x') + "\nlast";
  struct Case {
    std::string content;
    size_t reported;
    bool changed;
  };
  const Case cases[] = {
      {table, table.size(), false},
      {rows, rows.size(), false},
      // Some file systems report a size of 0 for files that have content.
      {table, 0, false},
      {rows, 0, false},
      // A file that grew or shrank after its size was taken was changed while it was read.
      {rows, rows.size() - 1, true},
      {table, table.size() + 1, true},
      {table, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes reported as " << c.reported);
    bool changed = false;
    std::string all = ReadAll(c.content, c.reported, &changed);
    EXPECT_EQ(changed, c.changed);
    if (!c.changed) {
      EXPECT_EQ(all, c.content);
    }
  }
}

// The head ends with the block that holds line 2's end, however the lines fall in blocks.
TEST(TableFileReaderTest, TheHeadEndsWithTheBlockThatEndsLine2) {
  constexpr size_t kBlock = 65536;
  const std::string rows(200000, 'x');
  struct Case {
    std::string content;
    size_t head;
  };
  const Case cases[] = {
      {"a,b\nint,int\n" + rows, kBlock},
      {"a,b\nint,int\nx\ny\n" + rows, kBlock},
      {"a\n\n" + rows, kBlock},
      {std::string(70000, 'a') + "\nint\n" + rows, 2 * kBlock},
      {"a\n" + std::string(70000, 'i') + "\n" + rows, 2 * kBlock},
      {"a\n" + std::string(140000, 'i') + "\n" + rows, 3 * kBlock},
      {"a\n" + std::string(kBlock - 3, 'i') + "\n" + rows, kBlock},
      {"a\n" + std::string(kBlock - 2, 'i') + "\n" + rows, 2 * kBlock},
      // A file of one line, or of none, is read whole.
      {std::string(100000, 'a') + "\n", 100001},
      {rows, rows.size()},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, head of " << c.head);
    test_support::TempFolder folder("table_reader");
    int fd = FileHolding(folder, c.content);
    ASSERT_GE(fd, 0);
    os::FileInfo info;
    info.kind = os::Kind::kRegular;
    info.size = c.content.size();
    TableFileReader reader(fd, info);
    EXPECT_TRUE(reader.ReadHead().ok());
    EXPECT_EQ(reader.head(), std::string_view(c.content).substr(0, c.head));
    ::close(fd);
  }
}

// A writer outside csvdb appends to the file after the first read, once.
int appender = -1;

ssize_t ReadThenAppend(int fd, void* buffer, size_t capacity) {
  ssize_t got = os::kSystemCalls.read(fd, buffer, capacity);
  if (got > 0 && appender >= 0) {
    if (::write(appender, "more\n", 5) != 5) return -1;
    appender = -1;
  }
  return got;
}

// Once the whole size that the file gave is read, no more is read: bytes that came after it,
// once that size was read, are no part of the table and no change of it.
TEST(TableFileReaderTest, ReadsNoFurtherThanTheSizeOnceItIsRead) {
  for (const std::string content : {"a,b\nint,int\n", "a"}) {
    SCOPED_TRACE(content);
    test_support::TempFolder folder("table_reader");
    int fd = FileHolding(folder, content);
    ASSERT_GE(fd, 0);
    int append = ::open(folder.Path("t.csv").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(append, 0);
    appender = append;
    os::FileInfo info;
    info.kind = os::Kind::kRegular;
    info.size = content.size();
    test_support::StandIn read_then_append(&os::SystemCalls::read, ReadThenAppend);
    TableFileReader reader(fd, info);
    EXPECT_TRUE(reader.ReadHead().ok());
    std::string all(reader.head());
    for (std::string_view block; reader.NextBlock(&block).ok() && !block.empty();) all += block;
    EXPECT_EQ(all, content);
    EXPECT_FALSE(reader.changed());
    EXPECT_EQ(appender, -1);
    ASSERT_EQ(::close(append), 0);
    ASSERT_EQ(::close(fd), 0);
  }
}

}  // namespace
