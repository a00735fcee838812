#include "shell/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// What each read gives, in order, before it fails with EIO.
std::deque<std::string> pieces;

ssize_t PiecesThenError(int, void* buffer, size_t capacity) {
  if (pieces.empty()) {
    errno = EIO;
    return -1;
  }
  size_t size = std::min(capacity, pieces.front().size());
  std::memcpy(buffer, pieces.front().data(), size);
  pieces.front().erase(0, size);
  if (pieces.front().empty()) pieces.pop_front();
  return static_cast<ssize_t>(size);
}

// Writes `bytes` to a fresh file and returns every line a LineReader gives for it.
std::vector<std::string> ReadLines(const std::string& bytes) {
  test_support::TempFolder folder("line_reader");
  std::string path = folder.Path("lines");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(&line)) lines.push_back(line);
  EXPECT_TRUE(reader.status().ok());
  close(fd);
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsAcrossBufferBoundaries) {
  // Lengths around the 64 KiB buffer, so that lines and line feeds straddle its ends.
  for (size_t length : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{65536},
                        size_t{65537}, size_t{131071}, size_t{200000}}) {
    std::string bytes;
    std::vector<std::string> expected;
    // At length 65535 the first line feed is the last byte of the first 64 KiB; at 65536 it starts
    // the next.
    for (char c : {'a', 'b', 'c'}) {
      expected.emplace_back(length, c);
      bytes += expected.back() + "\n";
    }
    EXPECT_EQ(ReadLines(bytes), expected) << length;
  }
}

TEST(LineReaderTest, KeepsALastLineWithoutALineFeed) {
  EXPECT_EQ(ReadLines(""), std::vector<std::string>{});
  EXPECT_EQ(ReadLines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(ReadLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // The explicit length keeps the bytes after the NUL; the carriage return stays in the line.
  EXPECT_EQ(ReadLines(std::string("x\0y\r\n", 5)),
            std::vector<std::string>{std::string("x\0y\r", 4)});
}

// A line that a read error cut off before its line feed is not given as a line: csvdb would run
// a statement that was never written whole.
TEST(LineReaderTest, GivesNoLineThatAReadErrorCutOff) {
  struct Case {
    std::deque<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {}},
      {{"USE d;\n"}, {"USE d;"}},
      {{"USE d;\nDROP DATA"}, {"USE d;"}},
      {{"USE d;\nDROP ", "DATABASE d;"}, {"USE d;"}},
      {{"DROP DATABASE d;"}, {}},
  };
  for (const Case& c : cases) {
    pieces = c.reads;
    test_support::StandIn read(&os::SystemCalls::read, PiecesThenError);
    LineReader reader(0);
    std::vector<std::string> lines;
    std::string line;
    while (reader.ReadLine(&line)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(reader.status().description(), std::strerror(EIO));
  }
}

TEST(LineReaderTest, ReportsAReadError) {
  LineReader reader(-1);
  std::string line;
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(reader.status().description(), "Bad file descriptor");
}

}  // namespace
