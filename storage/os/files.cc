#include "storage/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/os/calls.h"
#include "storage/os/error.h"

namespace os {
namespace {

// The header writes these bits as plain numbers, so the build stops here on a platform that
// numbers them otherwise.
static_assert(kGroupBits == S_IRWXG && kSetUserBit == S_ISUID && kSetGroupBit == S_ISGID);

// Linux's limit for the names of a file's extended attributes, all together, and for the value
// of one (XATTR_LIST_MAX, XATTR_SIZE_MAX): an answer always fits in this many bytes.
constexpr size_t kLongestAttributeBytes = 65536;
// The kernel allocates, and for a value clears, as many bytes as it is asked for at every call,
// which at the limit costs several times the call itself; a first try this long fits the
// attributes of almost every file, and only where it does not is the limit asked for.
constexpr size_t kFirstAttributeTry = 4096;

Kind KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISREG(mode)) return Kind::kRegular;
  return Kind::kOther;
}

void FillInfo(const struct stat& st, FileInfo* info) {
  info->kind = KindOfMode(st.st_mode);
  info->id = FileId{st.st_dev, st.st_ino};
  info->size = static_cast<size_t>(st.st_size);
  info->links = st.st_nlink;
  info->permissions = st.st_mode & 07777;
  info->owner = st.st_uid;
  info->group = st.st_gid;
}

// A file that O_CREAT makes may be read and written by all that the umask allows.
constexpr mode_t kNewFilePermissions = 0666;

Status OpenAt(int folder, const std::string& name, int flags, Descriptor* out) {
  // The permissions count only when `flags` has O_CREAT; the kernel ignores them otherwise, so one
  // helper serves both kinds of open.
  int fd = calls.openat(folder, name.c_str(), flags | O_CLOEXEC, kNewFilePermissions);
  if (fd < 0) return LastError();
  out->Reset(fd);
  return Status{};
}

// Reports `name` in `folder` as fstatat does with `flags`; a missing entry is success, kMissing.
Status StatAt(int folder, const std::string& name, int flags, Kind* kind, FileId* id) {
  *kind = Kind::kMissing;
  struct stat st;
  if (calls.fstatat(folder, name.c_str(), &st, flags) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ESTALE) return Status{};
    return LastError();
  }
  *kind = (flags & AT_SYMLINK_NOFOLLOW) != 0 && S_ISLNK(st.st_mode) ? Kind::kLink
                                                                    : KindOfMode(st.st_mode);
  if (id != nullptr) *id = FileId{st.st_dev, st.st_ino};
  return Status{};
}

// FUSE opens a name in two steps, a lookup and then an open of the file found, so a rename over
// the name in between can leave it nothing to open: ENOENT while the name stands. The open is
// tried again while the name leads to a file; each new try means another process replaced it.
constexpr int kReplacedOpenAttempts = 100;

Status OpenNamedAt(int folder, const std::string& name, int flags, Descriptor* out) {
  for (int attempt = 1;; ++attempt) {
    Status s = OpenAt(folder, name, flags, out);
    if (!s.IsMissing() || s.IsStale() || attempt == kReplacedOpenAttempts) return s;
    Kind kind;
    if (!StatAt(folder, name, 0, &kind, nullptr).ok() || kind == Kind::kMissing) return s;
  }
}

}  // namespace

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.fd_, -1));
  return *this;
}

void Descriptor::CloseUnchecked(int fd) {
  // Only a descriptor that was written to has anything to report at its close, through Close().
  (void)calls.close(fd);
}

// The number is forgotten before the close, so the destructor cannot close it a second time even
// when this fails. With nothing open, closing -1 fails with EBADF, so the caller gets a failure.
Status Descriptor::Close() {
  int fd = fd_;
  fd_ = -1;
  // Retrying a failed close could close a descriptor another call has just been given.
  return Result(calls.close(fd));
}

// A Descriptor closes only what is 0 or more, so the working folder is never closed. Made before
// main, so that no look at it pays for a guard.
const Descriptor kWorkingFolder = [] {
  Descriptor folder;
  folder.Reset(AT_FDCWD);
  return folder;
}();

Status EntryAt(const Descriptor& folder, const std::string& name, Kind* kind, FileId* id) {
  return StatAt(folder.get(), name, AT_SYMLINK_NOFOLLOW, kind, id);
}

Status InfoAt(const Descriptor& folder, const std::string& name, FileInfo* info) {
  *info = FileInfo{};
  struct stat st;
  if (calls.fstatat(folder.get(), name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ESTALE) return Status{};
    return LastError();
  }
  FillInfo(st, info);
  return Status{};
}

Status LinkTargetAt(const Descriptor& folder, const std::string& name, std::string* target) {
  std::array<char, PATH_MAX> buffer;
  ssize_t got = calls.readlinkat(folder.get(), name.c_str(), buffer.data(), buffer.size());
  if (got < 0) return LastError();
  // A target as long as the buffer may have been cut short.
  if (static_cast<size_t>(got) == buffer.size()) return FromCode(ENAMETOOLONG);
  target->assign(buffer.data(), static_cast<size_t>(got));
  return Status{};
}

Status KindAt(const Descriptor& folder, const std::string& name, Kind* kind, FileId* id) {
  return StatAt(folder.get(), name, 0, kind, id);
}

Status EntryKindAt(const Descriptor& folder, const std::string& name, Kind* kind) {
  return StatAt(folder.get(), name, AT_SYMLINK_NOFOLLOW, kind, nullptr);
}

Status CheckChangeableAt(const Descriptor& folder, const std::string& name) {
  return Result(calls.faccessat(folder.get(), name.c_str(), W_OK | X_OK, AT_EACCESS));
}

Status CurrentFolder(std::string* path) {
  std::string buffer(256, '\0');
  // A path of 700 bytes fails with ERANGE at 256 and 512 and fits at 1024; any other error ends
  // the search.
  while (calls.getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return LastError();
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the string at getcwd's terminator, or the unused zero bytes would count as part of the
  // path.
  buffer.resize(std::strlen(buffer.c_str()));
  *path = std::move(buffer);
  return Status{};
}

Status OpenFollowedFolderAt(const Descriptor& folder, const std::string& name, Descriptor* out) {
  return OpenAt(folder.get(), name, O_RDONLY | O_DIRECTORY, out);
}

Status OpenFolderAt(const Descriptor& folder, const std::string& name, Descriptor* out) {
  // O_NOFOLLOW bears on the last component alone, so `name` has to be a single entry: in "a/b" a
  // link at "a" would still be followed.
  return OpenAt(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, out);
}

Status OpenForReadingAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenAt(folder.get(), name, O_RDONLY, file);
}

Status OpenWithoutWaitingAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenNamedAt(folder.get(), name, O_RDONLY | O_NONBLOCK, file);
}

Status OpenWritableAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenNamedAt(folder.get(), name, O_RDWR | O_NONBLOCK, file);
}

Status CreateExclusiveAt(const Descriptor& folder, const std::string& name, mode_t permissions,
                         Descriptor* file) {
  // O_EXCL makes the check and the creation one step, and a symbolic link at the name counts as an
  // entry even when it leads nowhere.
  int fd = calls.openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        permissions);
  if (fd < 0) return LastError();
  file->Reset(fd);
  return Status{};
}

Status MakeFolderAt(const Descriptor& folder, const std::string& name) {
  return Result(calls.mkdirat(folder.get(), name.c_str(), 0777));
}

// A signal in the call is no answer.
Status TryLock(int fd, LockKind kind) {
  const int operation = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int returned;
  do {
    returned = calls.flock(fd, operation);
  } while (returned != 0 && errno == EINTR);
  return Result(returned);
}

Status OpenLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenAt(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, file);
}

Status CreateLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenAt(folder.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, file);
}

Status OpenWritableLockFileAt(const Descriptor& folder, const std::string& name, Descriptor* file) {
  return OpenAt(folder.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK, file);
}

Status Unlock(int fd) { return Result(calls.flock(fd, LOCK_UN)); }

Status KindAsOpened(int fd, Kind* kind) {
  struct statx st;
  if (calls.statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &st) == 0 &&
      (st.stx_mask & STATX_TYPE) != 0) {
    *kind = KindOfMode(st.stx_mode);
    return Status{};
  }
  // Where statx fails or tells no kind (an old kernel, a filter of system calls that refuses
  // it), fstat answers.
  FileInfo info;
  Status s = Stat(fd, &info);
  *kind = info.kind;
  return s;
}

Status Stat(int fd, FileInfo* info) {
  struct stat st;
  if (calls.fstat(fd, &st) != 0) return LastError();
  FillInfo(st, info);
  return Status{};
}

Status KindAndId(int fd, Kind* kind, FileId* id) {
  *kind = Kind::kMissing;
  struct stat st;
  if (calls.fstat(fd, &st) != 0) return LastError();
  *kind = KindOfMode(st.st_mode);
  *id = FileId{st.st_dev, st.st_ino};
  return Status{};
}

// A count below `capacity` does not mean the end of the file; only 0 does. On failure `*got` is
// left as it was.
Status ReadSome(int fd, char* buffer, size_t capacity, size_t* got) {
  ssize_t n;
  do {
    n = calls.read(fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastError();
  *got = static_cast<size_t>(n);
  return Status{};
}

Status SetPermissions(int fd, mode_t permissions) { return Result(calls.fchmod(fd, permissions)); }

Status SetOwner(int fd, uid_t owner, gid_t group) { return Result(calls.fchown(fd, owner, group)); }

namespace {

// Hands `use` the bytes that `ask` (flistxattr or fgetxattr of a buffer and its capacity) gives
// in a buffer of the first try's length or, where they do not fit there (ERANGE), of the longest
// that the kernel gives; returns what `ask` returned last, -1 with errno set on failure.
template <typename Ask, typename Use>
ssize_t AskAttributeBytes(Ask ask, Use use) {
  std::array<char, kFirstAttributeTry> first;
  ssize_t got = ask(first.data(), first.size());
  if (got >= 0) {
    use(std::string_view(first.data(), static_cast<size_t>(got)));
    return got;
  }
  if (errno != ERANGE) return got;
  std::vector<char> longest(kLongestAttributeBytes);
  got = ask(longest.data(), longest.size());
  if (got >= 0) use(std::string_view(longest.data(), static_cast<size_t>(got)));
  return got;
}

}  // namespace

Status ListAttributes(int fd, std::vector<std::string>* names) {
  names->clear();
  auto ask = [fd](char* buffer, size_t capacity) { return calls.flistxattr(fd, buffer, capacity); };
  auto use = [names](std::string_view list) {
    while (!list.empty()) {
      size_t end = list.find('\0');
      if (end == std::string_view::npos) end = list.size();
      names->emplace_back(list.substr(0, end));
      list.remove_prefix(std::min(end + 1, list.size()));
    }
  };
  if (AskAttributeBytes(ask, use) < 0) return LastError();
  return Status{};
}

Status GetAttribute(int fd, const std::string& name, std::string* value, bool* present) {
  value->clear();
  *present = false;
  auto ask = [fd, &name](char* buffer, size_t capacity) {
    return calls.fgetxattr(fd, name.c_str(), buffer, capacity);
  };
  auto use = [value](std::string_view bytes) { value->assign(bytes); };
  ssize_t got = AskAttributeBytes(ask, use);
  if (got < 0 && errno == ENODATA) return Status{};
  if (got < 0) return LastError();
  *present = true;
  return Status{};
}

Status SetAttribute(int fd, const std::string& name, std::string_view value) {
  return Result(calls.fsetxattr(fd, name.c_str(), value.data(), value.size(), 0));
}

Status RemoveAttribute(int fd, const std::string& name) {
  if (calls.fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return LastError();
  return Status{};
}

Status Sync(int fd) {
  int returned;
  do {
    returned = calls.fsync(fd);
  } while (returned != 0 && errno == EINTR);
  // Errors other than EINTR are not retried, since a later fsync can succeed although the data was
  // lost.
  return Result(returned);
}

Status RenameAt(const Descriptor& folder, const std::string& from, const std::string& to) {
  // The kernel replaces `to` in one step. When both names already belong to the same file, rename
  // succeeds and leaves both in place.
  return Result(calls.renameat(folder.get(), from.c_str(), folder.get(), to.c_str()));
}

Status RenameNoReplaceAt(const Descriptor& folder, const std::string& from, const std::string& to) {
  return Result(
      calls.renameat2(folder.get(), from.c_str(), folder.get(), to.c_str(), RENAME_NOREPLACE));
}

Status LinkAt(const Descriptor& folder, const std::string& from, const std::string& to) {
  // With flags of 0, a symbolic link at `from` is linked itself, not its target. After success the
  // file has both names until the caller removes one.
  return Result(calls.linkat(folder.get(), from.c_str(), folder.get(), to.c_str(), 0));
}

Status RemoveFileAt(const Descriptor& folder, const std::string& name) {
  return Result(calls.unlinkat(folder.get(), name.c_str(), 0));
}

Status RemoveFolderAt(const Descriptor& folder, const std::string& name) {
  return Result(calls.unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR));
}

namespace {

// Returns how many records the `got` bytes of a getdents64 batch at `batch` hold, so that the
// list of them is sized once rather than grown an entry at a time.
size_t RecordsIn(const char* batch, ssize_t got) {
  size_t records = 0;
  for (ssize_t at = 0; at < got; ++records) {
    at += reinterpret_cast<const struct dirent64*>(batch + at)->d_reclen;
  }
  return records;
}

}  // namespace

Status ReadEntries(const Descriptor& folder, std::vector<Entry>* entries) {
  entries->clear();
  alignas(struct dirent64) std::array<char, size_t{32} * 1024> buffer;
  // A batch of only "." and ".." is not the end; an empty one is.
  while (entries->empty()) {
    ssize_t got = calls.getdents64(folder.get(), buffer.data(), buffer.size());
    if (got < 0) return LastError();
    if (got == 0) break;
    entries->reserve(entries->size() + RecordsIn(buffer.data(), got));
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries->push_back(Entry{std::string(name), entry->d_type == DT_DIR});
    }
  }
  return Status{};
}

Status Rewind(const Descriptor& folder) {
  // The listing position stays with the open folder, so after a full read only this brings back
  // entries that lie before it.
  if (calls.lseek(folder.get(), 0, SEEK_SET) < 0) return LastError();
  return Status{};
}

}  // namespace os
