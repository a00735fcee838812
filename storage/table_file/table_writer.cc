#include "storage/table_file/table_writer.h"

#include "storage/names/scratch_name.h"
#include "storage/os/streams.h"
#include "storage/table_file/file_access.h"
#include "storage/table_file/free_name.h"

namespace {

// A new table file may be read and written by all that the umask allows, as a text editor's.
constexpr mode_t kNewTablePermissions = 0666;
// Scratch names tried before giving up; each one taken is an entry left by someone else.
constexpr int kScratchAttempts = 100;

// Creates a scratch file beside `file` with `permissions`, trying new names while one is taken.
os::Status CreateScratch(const os::Descriptor& folder, const std::string& file, mode_t permissions,
                         os::Descriptor* written, std::string* scratch) {
  os::Status s;
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    uint64_t random = ScratchRandom();
    ScratchName(file, random, scratch);
    s = os::CreateExclusiveAt(folder, *scratch, permissions, written);
    if (s.IsNameTooLong()) {
      ShortScratchName(random, scratch);
      s = os::CreateExclusiveAt(folder, *scratch, permissions, written);
    }
    if (!s.IsAlreadyThere()) return s;
  }
  return s;
}

// Writes a scratch file beside `file` through `fill`, syncs and closes it; on failure it is
// removed again.
template <typename Fill>
os::Status WriteScratch(const os::Descriptor& folder, const std::string& file, mode_t permissions,
                        Fill fill, std::string* scratch) {
  os::Descriptor written;
  os::Status s = CreateScratch(folder, file, permissions, &written, scratch);
  if (!s.ok()) return s;
  s = fill(written.get());
  if (s.ok()) s = os::Sync(written.get());
  os::Status closed = written.Close();
  if (s.ok()) s = closed;
  if (!s.ok()) (void)os::RemoveFileAt(folder, *scratch);
  return s;
}

// Tells whether `file` holds the scratch file already, `*moved`: a file system that sends a
// rename or link again once its answer was lost answers the second for the first, with the
// scratch name gone (renamed) or both names on one file (linked, the scratch name then removed).
// No one else takes or removes a scratch name.
os::Status MovedAlready(const os::Descriptor& folder, const std::string& scratch,
                        const std::string& file, bool* moved) {
  *moved = false;
  os::Kind kind;
  os::FileId id;
  os::Status s = os::KindAt(folder, file, &kind, &id);
  if (!s.ok() || kind == os::Kind::kMissing) return s;
  os::Kind scratch_kind;
  os::FileId scratch_id;
  s = os::KindAt(folder, scratch, &scratch_kind, &scratch_id);
  if (!s.ok()) return s;
  *moved = scratch_kind == os::Kind::kMissing || scratch_id == id;
  if (scratch_kind != os::Kind::kMissing && *moved) (void)os::RemoveFileAt(folder, scratch);
  return s;
}

// Moves the finished scratch file into place with `move`, then syncs the folder so that the new
// name lasts; a scratch file that could not be moved is removed.
template <typename Move>
os::Status Publish(const os::Descriptor& folder, const std::string& scratch,
                   const std::string& file, Move move) {
  os::Status s = move();
  bool moved = false;
  if (s.IsAlreadyThere() || (s.IsMissing() && !s.IsStale())) {
    if (MovedAlready(folder, scratch, file, &moved).ok() && moved) s = os::Status{};
  }
  if (!s.ok()) {
    (void)os::RemoveFileAt(folder, scratch);
    // A move answered missing was not made, whatever stands at the table's name: the
    // statement fails with the system's words, never as a table that is not there.
    return s.IsMissing() && !s.IsStale() ? s.AfterChange() : s;
  }
  return os::Sync(folder.get()).AfterChange();
}

os::Status CopyRest(int fd, TableFileReader* reader) {
  std::string_view block;
  for (;;) {
    os::Status s = reader->NextBlock(&block);
    if (s.ok() && block.empty() && reader->changed()) return os::Changed();
    if (!s.ok() || block.empty()) return s;
    s = os::WriteAll(fd, block);
    if (!s.ok()) return s;
  }
}

}  // namespace

os::Status CreateTableFile(const os::Descriptor& folder, const std::string& file,
                           std::string_view text, LockBudget* budget, int held_lock,
                           std::string* scratch) {
  auto write = [text](int fd) { return os::WriteAll(fd, text); };
  os::Status s = WriteScratch(folder, file, kNewTablePermissions, write, scratch);
  if (!s.ok()) return s;
  return Publish(folder, *scratch, file, [&] {
    os::Status checked = StatLock(held_lock);
    return checked.ok() ? MoveToFreeName(folder, *scratch, file, budget) : checked;
  });
}

os::Status ReplaceTableFile(const os::Descriptor& folder, const std::string& file,
                            const os::FileInfo& old, std::string_view head, TableFileReader* reader,
                            std::string* scratch) {
  FileAccess access;
  os::Status s = ReadAccess(reader->fd(), old, &access);
  if (!s.ok()) return s;
  auto write = [&access, head, reader](int fd) {
    // Access first, so that no one the old file kept out can read the new one's content; the
    // set-ID bits last, since a write or a change of owner clears them.
    mode_t last;
    os::Status written = KeepAccess(fd, access, &last);
    if (written.ok()) written = os::WriteAll(fd, head);
    if (written.ok()) written = CopyRest(fd, reader);
    if (written.ok()) written = CopyAttributes(reader->fd(), fd, access);
    if (written.ok()) written = KeepSetIdBits(fd, last);
    return written;
  };
  s = WriteScratch(folder, file, FirstPermissions(access), write, scratch);
  if (!s.ok()) return s;
  return Publish(folder, *scratch, file, [&] {
    os::Status held = StatLock(reader->fd());
    return held.ok() ? os::RenameAt(folder, *scratch, file) : held;
  });
}
