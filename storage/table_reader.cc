#include "storage/table_reader.h"

#include <algorithm>
#include <array>

namespace {

// One block of a table file in memory at a time; csvdb runs one statement at a time.
std::array<char, size_t{64} * 1024> block_buffer;

// Removes and returns the bytes of `*text` before the first `separator`, dropping it too;
// `*found` tells whether there was one.
std::string_view Take(std::string_view* text, char separator, bool* found) {
  size_t end = text->find(separator);
  *found = end != std::string_view::npos;
  std::string_view piece = text->substr(0, end);
  text->remove_prefix(*found ? end + 1 : text->size());
  return piece;
}

// Removes and returns the first line of `*text` without its line feed; a last line without one
// counts all the same.
std::string_view TakeLine(std::string_view* text) {
  size_t end = std::min(text->find('\n'), text->size());
  std::string_view line = text->substr(0, end);
  text->remove_prefix(std::min(end + 1, text->size()));
  return line;
}

// The fields of one line, taken from the left; a line that is not there has none.
class Fields {
 public:
  Fields(std::string_view line, bool present) : rest_(line), left_(present) {}

  bool empty() const { return !left_; }

  // Returns the next field, or "" once none is left.
  std::string_view Take() {
    if (!left_) return {};
    return ::Take(&rest_, ',', &left_);
  }

 private:
  std::string_view rest_;
  bool left_;
};

}  // namespace

TableLines SplitTableLines(std::string_view bytes) {
  TableLines lines;
  lines.has_names = !bytes.empty();
  lines.names = TakeLine(&bytes);
  lines.has_types = !bytes.empty();
  lines.types = TakeLine(&bytes);
  lines.rest = bytes;
  return lines;
}

size_t CountFields(std::string_view line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

std::string ColumnsLine(std::string_view bytes) {
  TableLines lines = SplitTableLines(bytes);
  Fields names(lines.names, lines.has_names);
  Fields types(lines.types, lines.has_types);
  std::string out;
  // Each column adds its name, its type (at most all of line 2) and four bytes of separators.
  out.reserve(lines.names.size() + lines.types.size() + 4 * CountFields(lines.names));
  std::string_view separator;
  while (!names.empty()) {
    out.append(separator).append(names.Take()).append(" ").append(types.Take());
    separator = " | ";
  }
  return out;
}

disk::Status TableFileReader::ReadHead() {
  if (kind_ == disk::Kind::kFolder) return disk::IsAFolder();
  if (kind_ != disk::Kind::kRegular) return disk::NotAFile();
  std::string_view block;
  size_t feeds = 0;
  do {
    disk::Status s = NextBlock(&block);
    if (!s.ok()) return s;
    feeds += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    head_.append(block);
  } while (!block.empty() && feeds < 2);
  return disk::Status{};
}

disk::Status TableFileReader::NextBlock(std::string_view* block) {
  *block = {};
  // Once the whole size the file gave is read, the read that would see its end is not needed;
  // a size of 0, which some file systems give for any file, is no size to trust.
  if (size_ > 0 && read_ >= size_) return disk::Status{};
  size_t got;
  disk::Status s = disk::ReadSome(fd_, block_buffer.data(), block_buffer.size(), &got);
  if (!s.ok()) return s;
  read_ += got;
  if (got == 0) {
    ended_short_ = read_ < size_;
    read_ = size_;
  }
  *block = std::string_view(block_buffer.data(), got);
  return disk::Status{};
}
