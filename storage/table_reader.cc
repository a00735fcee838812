#include "storage/table_reader.h"

#include <algorithm>
#include <cerrno>

namespace {

// Writers replace the file at every change, so each retry means another process got ahead.
constexpr int kLockAttempts = 100000;

// Removes and returns the bytes of `*text` before the first `separator`, dropping it too;
// `*found` tells whether there was one.
std::string_view Take(std::string_view* text, char separator, bool* found) {
  size_t end = text->find(separator);
  *found = end != std::string_view::npos;
  std::string_view piece = text->substr(0, end);
  text->remove_prefix(*found ? end + 1 : text->size());
  return piece;
}

disk::Status NotATable(disk::Kind kind) {
  return disk::Error(kind == disk::Kind::kFolder ? EISDIR : EINVAL);
}

// Reports whether the locked file at `fd` is still the one that `path` names. A writer replaces
// a table by renaming over it, which takes the old file's only name away.
disk::Status StillInPlace(const std::string& path, const disk::FileInfo& info, bool* in_place) {
  *in_place = info.links == 1;
  if (info.links <= 1) return disk::Status{};
  disk::Kind kind;
  disk::FileId id;
  disk::Status s = disk::KindOf(path, &kind, &id);
  if (s.ok() && kind == disk::Kind::kMissing) return disk::Error(ENOENT);
  *in_place = id == info.id;
  return s;
}

// The fields of one line, taken from the left; a line that is not there has none.
class Fields {
 public:
  Fields(std::string_view line, bool present) : rest_(line), left_(present) {}

  bool empty() const { return !left_; }

  // Returns the next field, or "" once none is left.
  std::string_view Next() {
    if (!left_) return {};
    return Take(&rest_, ',', &left_);
  }

 private:
  std::string_view rest_;
  bool left_;
};

}  // namespace

TableLines SplitTableLines(std::string_view bytes) {
  TableLines lines;
  bool feed;
  lines.has_names = !bytes.empty();
  lines.names = Take(&bytes, '\n', &feed);
  lines.has_types = !bytes.empty();
  lines.types = Take(&bytes, '\n', &feed);
  lines.rest = bytes;
  return lines;
}

size_t CountFields(std::string_view line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

std::string DescribeColumns(std::string_view bytes) {
  TableLines lines = SplitTableLines(bytes);
  Fields names(lines.names, lines.has_names);
  Fields types(lines.types, lines.has_types);
  std::string out;
  std::string_view separator;
  while (!names.empty()) {
    out.append(separator).append(names.Next()).append(" ").append(types.Next());
    separator = " | ";
  }
  return out;
}

disk::Status ReadTableFile(int fd, const disk::FileInfo& info, std::string* bytes) {
  if (info.kind != disk::Kind::kRegular) return NotATable(info.kind);
  bytes->resize(info.size);
  size_t filled = 0;
  // The size comes from the file, so the read that would see its end is not needed.
  while (filled < info.size) {
    size_t got;
    disk::Status s = disk::ReadSome(fd, bytes->data() + filled, info.size - filled, &got);
    if (!s.ok()) return s;
    if (got == 0) break;
    filled += got;
  }
  bytes->resize(filled);
  return disk::Status{};
}

disk::Status OpenLockedTable(const std::string& path, int* fd, disk::FileInfo* info) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    disk::Status s = disk::OpenWithoutWaiting(path, fd);
    if (!s.ok()) return s;
    bool in_place = false;
    s = disk::Lock(*fd);
    if (s.ok()) s = disk::Describe(*fd, info);
    if (s.ok()) s = StillInPlace(path, *info, &in_place);
    if (s.ok() && in_place) return s;
    disk::CloseUnwritten(*fd);
    if (!s.ok()) return s;
  }
  return disk::Error(EAGAIN);
}
