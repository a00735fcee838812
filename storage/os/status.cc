#include "storage/os/status.h"

#include <cerrno>
#include <system_error>

#include "storage/os/error.h"

namespace os {

Status FromCode(int code) { return Status(code); }

Status LastError() { return FromCode(errno); }

Status Result(int returned) { return returned == 0 ? Status{} : LastError(); }

// Network file systems answer ESTALE for what another machine removed.
bool Status::IsMissing() const { return Is(ENOENT) || Is(ENOTDIR) || Is(ESTALE); }
bool Status::IsStale() const { return Is(ESTALE); }
bool Status::IsAlreadyThere() const { return Is(EEXIST); }
// Linux answers rmdir of a folder with entries with ENOTEMPTY; POSIX also allows EEXIST.
bool Status::IsNotEmpty() const { return Is(ENOTEMPTY) || Is(EEXIST); }
bool Status::IsFolder() const { return Is(EISDIR); }
bool Status::IsNameTooLong() const { return Is(ENAMETOOLONG); }
bool Status::IsLocked() const { return Is(EWOULDBLOCK); }
bool Status::IsInterrupted() const { return Is(EINTR); }
// renameat2 answers a flag it does not know with EINVAL: FUSE and NFS know no RENAME_NOREPLACE.
bool Status::IsUnsupported() const { return Is(EINVAL) || Is(ENOSYS) || Is(EOPNOTSUPP); }
bool Status::IsNotPermitted() const { return Is(EPERM); }
bool Status::IsForbidden() const { return Is(EPERM) || Is(EACCES); }
// A link to nothing, a loop of links and a socket: names that no open can reach a file through.
bool Status::IsUnopenable() const { return Is(ENOENT) || Is(ELOOP) || Is(ENXIO); }
bool Status::IsUnreadable() const {
  return Is(EACCES) || Is(EPERM) || Is(ELOOP) || Is(ENXIO) || Is(ENODEV);
}
bool Status::IsReadOnly() const { return Is(EROFS); }
bool Status::IsNoSpace() const { return Is(ENOSPC) || Is(EDQUOT); }
// NFS takes an exclusive lock only through a descriptor open for writing.
bool Status::NeedsWritable() const { return Is(EBADF); }
bool Status::IsDatabaseLockFault() const { return origin_ == Origin::kDatabaseLock; }
bool Status::IsNamesLockFault() const { return origin_ == Origin::kNamesLock; }

Status Status::OfDatabaseLock() const { return Status(code_, Origin::kDatabaseLock); }
Status Status::OfNamesLock() const { return Status(code_, Origin::kNamesLock); }
Status Status::AfterChange() const { return Status(code_, Origin::kAfterChange); }

// No error number says that a file ended before the size it gave; csvdb's own code for it lies
// outside theirs.
constexpr int kChanged = -1;

bool Status::IsChanged() const { return code_ == kChanged; }

std::string Status::description() const {
  if (ok()) return "Success";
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
Status ReadOnly() { return FromCode(EROFS); }

}  // namespace os
