#include "storage/table_writer.h"

#include <functional>

#include "storage/free_name.h"
#include "storage/os/process.h"
#include "storage/os/streams.h"
#include "storage/scratch_name.h"

namespace {

// A new table file may be read and written by all that the umask allows, as a text editor's.
constexpr mode_t kNewTablePermissions = 0666;
// Scratch names tried before giving up; each one taken is an entry left by someone else.
constexpr int kScratchAttempts = 100;

// What fchown leaves as it is.
constexpr uid_t kUnchanged = static_cast<uid_t>(-1);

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

// Moves the finished scratch file into place with `move`, then syncs the folder so that the new
// name lasts; a scratch file that could not be moved is removed.
disk::Status Publish(const disk::Descriptor& folder, const std::string& scratch, const Move& move) {
  disk::Status s = move();
  if (!s.ok()) {
    (void)disk::RemoveFileAt(folder, scratch);
    return s;
  }
  return disk::Sync(folder.get());
}

// What a file this process creates is given: the umask takes bits away, and the owner and group
// are the process's own. None of them changes while csvdb runs.
struct CreatedFiles {
  mode_t mask;
  uid_t owner;
  gid_t group;
};

const CreatedFiles& Created() {
  static const CreatedFiles created = [] {
    return CreatedFiles{disk::CreationMask(), disk::EffectiveUser(), disk::EffectiveGroup()};
  }();
  return created;
}

// Gives the scratch file `fd` the old table file's permissions, and its owner (root only) and
// group. Where the group cannot be kept, its bits go, since they would name another group.
disk::Status KeepAccess(int fd, const disk::FileInfo& old) {
  const CreatedFiles& created = Created();
  mode_t wanted = old.permissions;
  mode_t given = old.permissions & ~created.mask;
  bool root = created.owner == 0;
  if ((root && old.owner != created.owner) || old.group != created.group) {
    disk::Status s = disk::SetOwner(fd, root ? old.owner : kUnchanged, old.group);
    if (s.IsNotPermitted()) wanted &= ~mode_t{disk::kGroupBits | disk::kSetGroupBit};
    if (!s.ok() && !s.IsNotPermitted()) return s;
    // A change of owner clears the set-user and set-group bits.
    given &= ~mode_t{disk::kSetUserBit | disk::kSetGroupBit};
  }
  if (given == wanted) return disk::Status{};
  return disk::SetPermissions(fd, wanted);
}

disk::Status CopyRest(int fd, TableFileReader* reader) {
  std::string_view block;
  for (;;) {
    disk::Status s = reader->NextBlock(&block);
    if (s.ok() && block.empty() && reader->ended_short()) return disk::Changed();
    if (!s.ok() || block.empty()) return s;
    s = disk::WriteAll(fd, block);
    if (!s.ok()) return s;
  }
}

}  // namespace

disk::Status CreateTableFile(const disk::Descriptor& folder, const std::string& file,
                             std::string_view text, LockBudget* budget) {
  std::string scratch;
  auto write = [text](int fd) { return disk::WriteAll(fd, text); };
  disk::Status s = WriteScratch(folder, file, kNewTablePermissions, write, &scratch);
  if (!s.ok()) return s;
  return Publish(folder, scratch, [&] { return MoveToFreeName(folder, scratch, file, budget); });
}

disk::Status ReplaceTableFile(const disk::Descriptor& folder, const std::string& file,
                              const disk::FileInfo& old, std::string_view head,
                              TableFileReader* reader, std::string* scratch) {
  auto write = [&old, head, reader](int fd) {
    disk::Status s = KeepAccess(fd, old);
    if (s.ok()) s = disk::WriteAll(fd, head);
    if (s.ok()) s = CopyRest(fd, reader);
    return s;
  };
  disk::Status s = WriteScratch(folder, file, old.permissions, write, scratch);
  if (!s.ok()) return s;
  return Publish(folder, *scratch, [&] { return disk::RenameAt(folder, *scratch, file); });
}
