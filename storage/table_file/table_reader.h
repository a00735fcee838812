// Reading table files, whose format storage/table_file/table_format gives.
#ifndef CSVDB_STORAGE_TABLE_FILE_TABLE_READER_H_
#define CSVDB_STORAGE_TABLE_FILE_TABLE_READER_H_

#include <string>
#include <string_view>

#include "storage/os/files.h"

// Reads an open table file: first as far as the end of its line 2, then the rest in blocks of a
// fixed size, so that memory grows with the first two lines only. The head and the block are
// buffers that every reader shares, kept from one statement to the next: one reader reads at a
// time, and what it read is valid until another is made.
class TableFileReader {
 public:
  // `fd` is open for reading at its start; `info` describes it.
  TableFileReader(int fd, const os::FileInfo& info);

  // Reads at least as far as the end of line 2, or to the end of the file; the bytes are then
  // head(). Fails with IsFolder for a folder and InvalidArgument for any other entry that is not a
  // regular file, reading nothing.
  os::Status ReadHead();

  // The file being read.
  int fd() const { return fd_; }

  // Lines 1 and 2 and whatever bytes after them ReadHead read too.
  std::string_view head() const { return head_; }

  // Puts the next bytes after head() in `*block`, valid until the next call; empty at the end.
  os::Status NextBlock(std::string_view* block);

  // Tells whether the file's length was not the size it gave when it was opened: its end came
  // before that size, or bytes came after it.
  bool changed() const { return changed_; }

 private:
  int fd_;
  size_t size_;
  os::Kind kind_;
  size_t read_ = 0;
  bool changed_ = false;
  std::string& head_;
};

#endif  // CSVDB_STORAGE_TABLE_FILE_TABLE_READER_H_
