#include "storage/table_file/table_reader.h"

#include <array>

namespace {

// One block of a table file in memory at a time; csvdb runs one statement at a time.
std::array<char, size_t{64} * 1024> block_buffer;
// And one head, whose buffer a statement reuses once one as long was read.
std::string head_buffer;

// Returns how many line feeds `bytes` holds, counting no further than `most`: only the end of
// line 2 is looked for, not every line feed of a block.
size_t LineFeeds(std::string_view bytes, size_t most) {
  size_t feeds = 0;
  for (size_t at = bytes.find('\n'); at != std::string_view::npos && feeds < most;
       at = bytes.find('\n', at + 1)) {
    ++feeds;
  }
  return feeds;
}

}  // namespace

TableFileReader::TableFileReader(int fd, const os::FileInfo& info)
    : fd_(fd), size_(info.size), kind_(info.kind), head_(head_buffer) {
  head_.clear();
}

os::Status TableFileReader::ReadHead() {
  if (kind_ == os::Kind::kFolder) return os::FolderError();
  if (kind_ != os::Kind::kRegular) return os::InvalidArgument();
  std::string_view block;
  size_t feeds = 0;
  do {
    os::Status s = NextBlock(&block);
    if (!s.ok()) return s;
    feeds += LineFeeds(block, 2 - feeds);
    head_.append(block);
  } while (!block.empty() && feeds < 2);
  return os::Status{};
}

os::Status TableFileReader::NextBlock(std::string_view* block) {
  *block = {};
  // Once the whole size the file gave is read, the read that would see its end is not needed;
  // a size of 0, which some file systems give for any file, is no size to trust.
  if (size_ > 0 && read_ >= size_) return os::Status{};
  size_t got;
  os::Status s = os::ReadSome(fd_, block_buffer.data(), block_buffer.size(), &got);
  if (!s.ok()) return s;
  read_ += got;
  // A file longer than its size would lose its end at the next call, which reads no more.
  if (size_ > 0 && read_ > size_) changed_ = true;
  if (got == 0) {
    changed_ = changed_ || read_ < size_;
    read_ = size_;
  }
  *block = std::string_view(block_buffer.data(), got);
  return os::Status{};
}
