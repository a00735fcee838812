// Files and folders: the part of the operating system's layer that storage stands on. Every call
// returns a Status and throws nothing. Names are resolved inside a folder held open (a
// Descriptor), so that one statement always acts on one folder, whatever is renamed meanwhile.
#ifndef CSVDB_STORAGE_OS_FILES_H_
#define CSVDB_STORAGE_OS_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "storage/os/status.h"

namespace os {

// What a name leads to: a symbolic link only where the call does not follow one (kLink), and
// anything neither a folder nor a regular file nor a link, a FIFO, a device or a socket, as kOther.
enum class Kind { kMissing, kFolder, kRegular, kLink, kOther };

// Identifies a file independently of its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const = default;
};

// Permission bits, as POSIX numbers them.
inline constexpr mode_t kGroupBits = 0070;
inline constexpr mode_t kSetUserBit = 04000;
inline constexpr mode_t kSetGroupBit = 02000;

struct FileInfo {
  Kind kind = Kind::kMissing;
  FileId id;
  size_t size = 0;
  nlink_t links = 0;  // the names the file has; 0 once it was removed or replaced
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// An open descriptor, closed when the Descriptor goes. One that was written to is closed with
// Close() first, since its close can report that what was written is lost. -1 when nothing is
// open.
class Descriptor {
 public:
  Descriptor() = default;
  // Most descriptors end empty, moved on or closed, so that test stays out of line of no call.
  ~Descriptor() {
    if (fd_ >= 0) CloseUnchecked(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Takes what `other` holds, leaving it holding nothing; what this one held is closed.
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;

  int get() const { return fd_; }
  // Closes what is open, its outcome unchecked, and holds `fd` instead.
  void Reset(int fd) {
    if (fd_ >= 0) CloseUnchecked(fd_);
    fd_ = fd;
  }
  // Closes what is open and reports how that went; nothing is open after, even on failure.
  Status Close();

 private:
  // Closes the open `fd`, its outcome unchecked.
  static void CloseUnchecked(int fd);

  int fd_ = -1;
};

// The start folder, the process's working folder, as a folder that names are resolved in: open
// from the process's start without a call (AT_FDCWD), and never closed. Use WorkingFolder().
extern const Descriptor kWorkingFolder;

// Returns kWorkingFolder, which every name of the start folder is resolved in.
inline const Descriptor& WorkingFolder() { return kWorkingFolder; }

// Reports what `name` in `folder` is, following symbolic links, and its identity where `id` is
// not null. A missing entry (or missing parent folder) is success with kMissing; other failures
// leave `kind` as kMissing.
Status KindAt(const Descriptor& folder, const std::string& name, Kind* kind, FileId* id);

// Reports what the entry `name` in `folder` is itself, a symbolic link not followed, and its
// identity; missing is success, kMissing.
Status EntryAt(const Descriptor& folder, const std::string& name, Kind* kind, FileId* id);

// Reports what `name` in `folder` is, following symbolic links, as Stat does; missing is success,
// kMissing.
Status InfoAt(const Descriptor& folder, const std::string& name, FileInfo* info);

// Puts the target that the symbolic link `name` in `folder` holds in `*target`.
Status LinkTargetAt(const Descriptor& folder, const std::string& name, std::string* target);

// Reports what `name` in `folder` is itself, a symbolic link not followed (kLink).
Status EntryKindAt(const Descriptor& folder, const std::string& name, Kind* kind);

// Tells whether this process may add and remove names in the folder `name` in `folder`, as the
// system judges from its permissions and a read-only mount (EACCES, EROFS); success where it may.
Status CheckChangeableAt(const Descriptor& folder, const std::string& name);

// Returns the process's working folder as an absolute path.
Status CurrentFolder(std::string* path);

// Opens the folder `name` in `folder` (a link to one is followed) for names to be resolved in it.
Status OpenFollowedFolderAt(const Descriptor& folder, const std::string& name, Descriptor* out);

// Opens the folder `name` in `folder`; fails, opening nothing, if it is a symbolic link.
Status OpenFolderAt(const Descriptor& folder, const std::string& name, Descriptor* out);

// Opens `name` in `folder` for reading.
Status OpenForReadingAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// Opens `name` in `folder` for reading; a FIFO or device opens, and is read, without waiting for
// data. A file replaced by another under its name as it is opened is not taken for a missing one:
// the open is tried again while the name leads to a file.
Status OpenWithoutWaitingAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// Opens `name` in `folder` for reading and writing as OpenWithoutWaitingAt does, writing nothing.
Status OpenWritableAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// Creates `name` in `folder` for writing with `permissions` (less the umask); fails, creating
// nothing, if any entry of that name is there.
Status CreateExclusiveAt(const Descriptor& folder, const std::string& name, mode_t permissions,
                         Descriptor* file);

// Creates the folder `name` in `folder`; fails if any entry of that name exists.
Status MakeFolderAt(const Descriptor& folder, const std::string& name);

// An flock's two kinds: any number of processes may hold the shared one at once, and only one
// the exclusive one, when none holds the shared.
enum class LockKind { kShared, kExclusive };

// Takes the lock of `kind` on the open file or folder if no other process's lock stands in its
// way (IsLocked where one does); the kernel drops it when the last descriptor of this open closes.
Status TryLock(int fd, LockKind kind);

// Opens the lock file `name` in `folder` for reading; fails, opening nothing, if it is missing or
// is a symbolic link.
Status OpenLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// Creates the empty lock file `name` in `folder` (0666 less the umask), open for reading and
// writing; fails with IsAlreadyThere, creating nothing, where any entry of that name is there.
Status CreateLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// As OpenLockFileAt, open for reading and writing.
Status OpenWritableLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file);

// Drops the lock taken on `fd`.
Status Unlock(int fd);

// Reports the kind, identity, size, permissions and owner of the open file.
Status Stat(int fd, FileInfo* info);

// Reports the kind and identity of the open file, by the call Stat makes; on failure `kind` is
// left kMissing.
Status KindAndId(int fd, Kind* kind, FileId* id);

// Reports the kind of the open file from what the file system told at the open, which a network
// file system keeps, so that no server is asked; a file's kind never changes. Where the file
// system keeps none, or has no statx, it asks as Stat does.
Status KindAsOpened(int fd, Kind* kind);

// Reads up to `capacity` bytes into `buffer`; `*got` is 0 at the end of the file.
Status ReadSome(int fd, char* buffer, size_t capacity, size_t* got);

// Gives the open file `permissions`, and `owner` and `group`.
Status SetPermissions(int fd, mode_t permissions);
Status SetOwner(int fd, uid_t owner, gid_t group);

// Puts the names of the open file's extended attributes in `*names`; IsUnsupported where its
// file system keeps none.
Status ListAttributes(int fd, std::vector<std::string>* names);

// Puts the value of the open file's extended attribute `name` in `*value`; `*present` is false,
// and `*value` empty, when the file has none of that name.
Status GetAttribute(int fd, const std::string& name, std::string* value, bool* present);

// Gives the open file the extended attribute `name` with `value`, replacing any it had.
Status SetAttribute(int fd, const std::string& name, std::string_view value);

// Takes the extended attribute `name` from the open file; success when it had none.
Status RemoveAttribute(int fd, const std::string& name);

// Flushes the file's content, or the folder's names, to the storage device.
Status Sync(int fd);

// Renames `from` to `to` in `folder`, replacing whatever file `to` names.
Status RenameAt(const Descriptor& folder, const std::string& from, const std::string& to);

// Renames `from` to `to` in `folder`; fails with IsAlreadyThere, changing nothing, if any entry
// is at `to`.
Status RenameNoReplaceAt(const Descriptor& folder, const std::string& from, const std::string& to);

// Gives the file `from` in `folder` the second name `to`; fails with IsAlreadyThere, changing
// nothing, if any entry is at `to`.
Status LinkAt(const Descriptor& folder, const std::string& from, const std::string& to);

// Removes the entry `name` from `folder`, anything but a folder; IsFolder for a folder.
Status RemoveFileAt(const Descriptor& folder, const std::string& name);

// Removes the empty folder `name` from `folder`.
Status RemoveFolderAt(const Descriptor& folder, const std::string& name);

struct Entry {
  std::string name;
  bool folder = false;  // known to be a folder; false may also be a folder on some file systems
};

// Puts the next entries of the open folder, "." and ".." left out, in `*entries`; none is left
// once it comes back empty.
Status ReadEntries(const Descriptor& folder, std::vector<Entry>* entries);

// Makes the next ReadEntries list the folder from its start again.
Status Rewind(const Descriptor& folder);

}  // namespace os

#endif  // CSVDB_STORAGE_OS_FILES_H_
