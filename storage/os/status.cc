#include "storage/os/status.h"

#include <cerrno>
#include <system_error>

#include "storage/messages.h"
#include "storage/os/error.h"

namespace disk {

Status FromCode(int code) { return Status(code); }

Status LastError() { return FromCode(errno); }

Status Result(int returned) { return returned == 0 ? Status{} : LastError(); }

// Network file systems answer ESTALE for what another machine removed.
bool Status::IsMissing() const { return code_ == ENOENT || code_ == ENOTDIR || code_ == ESTALE; }
bool Status::IsStale() const { return code_ == ESTALE; }
bool Status::IsAlreadyThere() const { return code_ == EEXIST; }
// Linux answers rmdir of a folder with entries with ENOTEMPTY; POSIX also allows EEXIST.
bool Status::IsNotEmpty() const { return code_ == ENOTEMPTY || code_ == EEXIST; }
bool Status::IsFolder() const { return code_ == EISDIR; }
bool Status::IsNameTooLong() const { return code_ == ENAMETOOLONG; }
bool Status::IsLocked() const { return code_ == EWOULDBLOCK; }
bool Status::IsInterrupted() const { return code_ == EINTR; }
// renameat2 answers a flag it does not know with EINVAL: FUSE and NFS know no RENAME_NOREPLACE.
bool Status::IsUnsupported() const {
  return code_ == EINVAL || code_ == ENOSYS || code_ == EOPNOTSUPP;
}
bool Status::IsNotPermitted() const { return code_ == EPERM; }
bool Status::IsForbidden() const { return code_ == EPERM || code_ == EACCES; }
// A link to nothing, a loop of links and a socket: names that no open can reach a file through.
bool Status::IsUnopenable() const { return code_ == ENOENT || code_ == ELOOP || code_ == ENXIO; }
bool Status::IsUnreadable() const {
  return code_ == EACCES || code_ == EPERM || code_ == ELOOP || code_ == ENXIO || code_ == ENODEV;
}
bool Status::IsUnwritable() const { return code_ == EACCES || code_ == EPERM || code_ == EROFS; }
// NFS takes an exclusive lock only through a descriptor open for writing.
bool Status::NeedsWritable() const { return code_ == EBADF; }

// No error number says that a file ended before the size it gave; csvdb's own code for it lies
// outside theirs.
constexpr int kChanged = -1;

std::string Status::description() const {
  if (code_ == 0) return "Success";
  if (code_ == kChanged) return std::string(kChangedWhileRead);
  return std::system_category().message(code_);
}

Status Missing() { return FromCode(ENOENT); }
Status AlreadyThere() { return FromCode(EEXIST); }
Status FolderError() { return FromCode(EISDIR); }
Status NotAFile() { return FromCode(EINVAL); }
Status Locked() { return FromCode(EWOULDBLOCK); }
Status Interrupted() { return FromCode(EINTR); }
Status Changed() { return FromCode(kChanged); }
Status NotKept() { return FromCode(EOPNOTSUPP); }

}  // namespace disk
