/*
 * Turns Linux file-system calls into Status results, so that callers need not look at errno.
 * System-call failures pass through LastError to Error, which adds the system's text; RemoveTree
 * hands Error the value of its error_code instead. Nothing is remembered between calls: the caller
 * keeps the descriptor an open gave it, passes it to the calls that lock, describe, read, write or
 * sync, and closes it last. Waits for a lock, reads and writes that a signal interrupts are taken
 * up again here.
 */
#include "storage/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace disk {
namespace {

// Must come straight after the failed call, since a later call may overwrite errno.
Status LastError() { return Error(errno); }

Kind KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISREG(mode)) return Kind::kRegular;
  return Kind::kOther;
}

}  // namespace

Status Error(int code) {
  if (code == 0) return Status{};
  return Status{code, std::system_category().message(code)};
}

Status KindOf(const std::string& path, Kind* kind, FileId* id) {
  *kind = Kind::kMissing;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a file stands where the path needs a folder, so nothing can exist below
    // it. A symbolic link whose target is gone gives ENOENT and counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return Status{};
    return LastError();
  }
  *kind = KindOfMode(st.st_mode);
  if (id != nullptr) *id = FileId{st.st_dev, st.st_ino};
  return Status{};
}

Status CurrentFolder(std::string* path) {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE says only that the path did not fit: the buffer grows from 256 to 512 to 1024 bytes
    // until it does.
    if (errno != ERANGE) return LastError();
    buffer.resize(buffer.size() * 2);
  }
  *path = buffer.data();
  return Status{};
}

Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return LastError();
  return Status{};
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A path that was not there leaves the error code 0, so it counts as success, unlike in
  // RemoveEntry.
  return Error(ec.value());
}

Status RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Status{};
  // Linux answers EISDIR for a folder; an empty one goes with rmdir.
  if (errno != EISDIR) return LastError();
  if (::rmdir(path.c_str()) != 0) return LastError();
  return Status{};
}

Status OpenForReading(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return LastError();
  return Status{};
}

Status OpenWithoutWaiting(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return LastError();
  return Status{};
}

Status CreateExclusive(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (*fd < 0) return LastError();
  return Status{};
}

Status Lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return LastError();
  }
  return Status{};
}

Status Describe(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LastError();
  info->kind = KindOfMode(st.st_mode);
  info->id = FileId{st.st_dev, st.st_ino};
  info->size = static_cast<size_t>(st.st_size);
  info->links = st.st_nlink;
  return Status{};
}

Status ReadSome(int fd, char* buffer, size_t capacity, size_t* got) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastError();
  *got = static_cast<size_t>(n);
  return Status{};
}

Status WriteAll(int fd, std::string_view bytes) {
  // One write may take only part: if 6 of 10 bytes go out, the next turn offers the last 4.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status{};
}

Status Sync(int fd) {
  if (::fsync(fd) != 0) return LastError();
  return Status{};
}

Status Close(int fd) {
  // Retrying a failed close could close a descriptor another call has just been given.
  if (::close(fd) != 0) return LastError();
  return Status{};
}

void CloseUnwritten(int fd) { ::close(fd); }

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return Status{};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so no entry can appear at the new name in between
  // and be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return LastError();
  }
  return Status{};
}

}  // namespace disk
