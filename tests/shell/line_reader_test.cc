/*
 * Checks LineReader through real descriptors: ReadLines passes bytes through a temporary file and
 * collects the lines for comparison, and the last test uses a descriptor that cannot be read.
 */
#include "shell/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Writes `bytes` to a fresh file and returns every line a LineReader gives for it.
std::vector<std::string> ReadLines(const std::string& bytes) {
  char path[] = "/tmp/csvdb-lines-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the offset at the end, where the reader would find no lines.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(&line)) lines.push_back(line);
  // ReadLine also returns false on a failed read, so only the status shows that the end was
  // reached.
  EXPECT_TRUE(reader.status().ok());
  close(fd);
  unlink(path);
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

TEST(LineReaderTest, ReportsAReadError) {
  LineReader reader(-1);
  std::string line;
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(reader.status().description(), "Bad file descriptor");
}

}  // namespace
