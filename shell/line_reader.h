// Reads lines from a descriptor through a fixed buffer, so memory grows only with the longest
// line, never with the input.
#ifndef CSVDB_SHELL_LINE_READER_H_
#define CSVDB_SHELL_LINE_READER_H_

#include <array>
#include <cstddef>
#include <string>

#include "storage/os/status.h"

class LineReader {
 public:
  // Reads `fd`; a wait for its input also ends when `wake` becomes readable (-1: no such end).
  explicit LineReader(int fd, int wake = -1) : fd_(fd), wake_(wake) {}

  // Puts the next line, without its line feed, in `*line` and returns true; a last line without
  // a line feed counts. Returns false at the end of the input, on a read error (see status), or
  // when a signal asked csvdb to stop.
  bool ReadLine(std::string* line);

  // Returns the read error that ended the input, or success.
  const os::Status& status() const { return status_; }

 private:
  bool Refill();

  int fd_;
  int wake_;
  std::array<char, size_t{64} * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  os::Status status_;
};

#endif  // CSVDB_SHELL_LINE_READER_H_
