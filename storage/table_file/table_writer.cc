#include "storage/table_file/table_writer.h"

#include <functional>

#include "storage/names/scratch_name.h"
#include "storage/os/streams.h"
#include "storage/table_file/file_access.h"
#include "storage/table_file/free_name.h"

namespace {

// A new table file may be read and written by all that the umask allows, as a text editor's.
constexpr mode_t kNewTablePermissions = 0666;
// Scratch names tried before giving up; each one taken is an entry left by someone else.
constexpr int kScratchAttempts = 100;

using Fill = std::function<disk::Status(int fd)>;
using Move = std::function<disk::Status()>;

// Creates a scratch file beside `file` with `permissions`, trying new names while one is taken.
disk::Status CreateScratch(const disk::Descriptor& folder, const std::string& file,
                           mode_t permissions, disk::Descriptor* written, std::string* scratch) {
  disk::Status s;
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    uint64_t random = ScratchRandom();
    *scratch = ScratchName(file, random);
    s = disk::CreateExclusiveAt(folder, *scratch, permissions, written);
    if (s.IsNameTooLong()) {
      *scratch = ShortScratchName(random);
      s = disk::CreateExclusiveAt(folder, *scratch, permissions, written);
    }
    if (!s.IsAlreadyThere()) return s;
  }
  return s;
}

// Writes a scratch file beside `file` through `fill`, syncs and closes it; on failure it is
// removed again.
disk::Status WriteScratch(const disk::Descriptor& folder, const std::string& file,
                          mode_t permissions, const Fill& fill, std::string* scratch) {
  disk::Descriptor written;
  disk::Status s = CreateScratch(folder, file, permissions, &written, scratch);
  if (!s.ok()) return s;
  s = fill(written.get());
  if (s.ok()) s = disk::Sync(written.get());
  disk::Status closed = written.Close();
  if (s.ok()) s = closed;
  if (!s.ok()) (void)disk::RemoveFileAt(folder, *scratch);
  return s;
}

// Tells whether `file` holds the scratch file already, `*moved`: a file system that sends a
// rename or link again once its answer was lost answers the second for the first, with the
// scratch name gone (renamed) or both names on one file (linked, the scratch name then removed).
// No one else takes or removes a scratch name.
disk::Status MovedAlready(const disk::Descriptor& folder, const std::string& scratch,
                          const std::string& file, bool* moved) {
  *moved = false;
  disk::Kind kind;
  disk::FileId id;
  disk::Status s = disk::KindAt(folder, file, &kind, &id);
  if (!s.ok() || kind == disk::Kind::kMissing) return s;
  disk::Kind scratch_kind;
  disk::FileId scratch_id;
  s = disk::KindAt(folder, scratch, &scratch_kind, &scratch_id);
  if (!s.ok()) return s;
  *moved = scratch_kind == disk::Kind::kMissing || scratch_id == id;
  if (scratch_kind != disk::Kind::kMissing && *moved) (void)disk::RemoveFileAt(folder, scratch);
  return s;
}

// Moves the finished scratch file into place with `move`, then syncs the folder so that the new
// name lasts; a scratch file that could not be moved is removed.
disk::Status Publish(const disk::Descriptor& folder, const std::string& scratch,
                     const std::string& file, const Move& move) {
  disk::Status s = move();
  bool moved = false;
  if (s.IsAlreadyThere() || (s.IsMissing() && !s.IsStale())) {
    if (MovedAlready(folder, scratch, file, &moved).ok() && moved) s = disk::Status{};
  }
  if (!s.ok()) {
    (void)disk::RemoveFileAt(folder, scratch);
    return s;
  }
  return disk::Sync(folder.get()).AfterChange();
}

disk::Status CopyRest(int fd, TableFileReader* reader) {
  std::string_view block;
  for (;;) {
    disk::Status s = reader->NextBlock(&block);
    if (s.ok() && block.empty() && reader->changed()) return disk::Changed();
    if (!s.ok() || block.empty()) return s;
    s = disk::WriteAll(fd, block);
    if (!s.ok()) return s;
  }
}

}  // namespace

disk::Status CreateTableFile(const disk::Descriptor& folder, const std::string& file,
                             std::string_view text, LockBudget* budget,
                             const disk::Descriptor& lock) {
  std::string scratch;
  auto write = [text](int fd) { return disk::WriteAll(fd, text); };
  disk::Status s = WriteScratch(folder, file, kNewTablePermissions, write, &scratch);
  if (!s.ok()) return s;
  return Publish(folder, scratch, file, [&] {
    disk::Status held = CheckHeld(lock.get());
    return held.ok() ? MoveToFreeName(folder, scratch, file, budget) : held;
  });
}

disk::Status ReplaceTableFile(const disk::Descriptor& folder, const std::string& file,
                              const disk::FileInfo& old, std::string_view head,
                              TableFileReader* reader, std::string* scratch) {
  FileAccess access;
  disk::Status s = ReadAccess(reader->fd(), old, &access);
  if (!s.ok()) return s;
  auto write = [&access, head, reader](int fd) {
    // Access first, so that no one the old file kept out can read the new one's content; the
    // set-ID bits last, since a write or a change of owner clears them.
    mode_t last;
    disk::Status written = KeepAccess(fd, access, &last);
    if (written.ok()) written = disk::WriteAll(fd, head);
    if (written.ok()) written = CopyRest(fd, reader);
    if (written.ok()) written = CopyAttributes(reader->fd(), fd, access);
    if (written.ok()) written = KeepSetIdBits(fd, last);
    return written;
  };
  s = WriteScratch(folder, file, FirstPermissions(access), write, scratch);
  if (!s.ok()) return s;
  return Publish(folder, *scratch, file, [&] {
    disk::Status held = CheckHeld(reader->fd());
    return held.ok() ? disk::RenameAt(folder, *scratch, file) : held;
  });
}
