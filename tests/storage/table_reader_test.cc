#include "storage/table_file/table_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Reads a file holding `content`, whose size the file system reports as `reported`, as ALTER
// does: the head, then every block; returns all it read and whether it saw the file change.
std::string ReadAll(const std::string& content, size_t reported, bool* changed) {
  std::string path = testing::TempDir() + "table_reader_XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  os::FileInfo info;
  info.kind = os::Kind::kRegular;
  info.size = reported;
  TableFileReader reader(fd, info);
  EXPECT_TRUE(reader.ReadHead().ok());
  std::string all(reader.head());
  for (std::string_view block; reader.NextBlock(&block).ok() && !block.empty();) all += block;
  *changed = reader.changed();
  ::close(fd);
  ::unlink(path.c_str());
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

}  // namespace
