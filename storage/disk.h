// The only code of csvdb that talks to the file system. Every call returns a Status and throws
// nothing; descriptors are plain ints that the caller closes with Close.
#ifndef CSVDB_STORAGE_DISK_H_
#define CSVDB_STORAGE_DISK_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace disk {

// The outcome of one call: code is an errno value, 0 on success; description is the operating
// system's text for it, without a final full stop.
struct [[nodiscard]] Status {
  int code = 0;
  std::string description;
  bool ok() const { return code == 0; }
};

// Returns the Status for errno value `code` (0 gives success).
Status Error(int code);

enum class Kind { kMissing, kFolder, kRegular, kOther };

// Identifies a file independently of its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const = default;
};

// Reports what `path` names, following symbolic links. A missing entry (or missing parent
// folder) is success with kMissing; other failures leave `kind` as kMissing.
Status KindOf(const std::string& path, Kind* kind, FileId* id = nullptr);

// Returns the process's working folder as an absolute path.
Status CurrentFolder(std::string* path);

// Creates one folder; fails with EEXIST if any entry of that name exists.
Status MakeFolder(const std::string& path);

// Removes `path` and, if it is a folder, everything below it; a symbolic link is removed, never
// followed. On failure some of the content may already be gone.
Status RemoveTree(const std::string& path);

// Removes the file or the empty folder at `path`; ENOENT when nothing is there.
Status RemoveEntry(const std::string& path);

// Opens `path` for reading.
Status OpenForReading(const std::string& path, int* fd);

// Opens `path` for reading; a FIFO or device opens, and is read, without waiting for data.
Status OpenWithoutWaiting(const std::string& path, int* fd);

// Creates `path` for writing; fails with EEXIST, creating nothing, if any entry is there.
Status CreateExclusive(const std::string& path, int* fd);

// Waits for an exclusive lock on the open file; the kernel drops it when the descriptor closes.
Status Lock(int fd);

struct FileInfo {
  Kind kind = Kind::kMissing;
  FileId id;
  size_t size = 0;
  nlink_t links = 0;  // the names the file has; 0 once it was removed or replaced
};

// Reports the kind, identity and size of the open file.
Status Describe(int fd, FileInfo* info);

// Reads up to `capacity` bytes into `buffer`; `*got` is 0 at the end of the file.
Status ReadSome(int fd, char* buffer, size_t capacity, size_t* got);

// Writes all of `bytes`.
Status WriteAll(int fd, std::string_view bytes);

// Flushes the file's content to the storage device.
Status Sync(int fd);

// Closes the descriptor; it is released even when this fails.
Status Close(int fd);

// Closes a descriptor that was only read from or locked; nothing written can be lost by it, so
// there is nothing to report.
void CloseUnwritten(int fd);

// Renames `from` to `to`, replacing whatever file `to` names.
Status Rename(const std::string& from, const std::string& to);

// Renames `from` to `to`; fails with EEXIST, changing nothing, if any entry is at `to`.
Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace disk

#endif  // CSVDB_STORAGE_DISK_H_
