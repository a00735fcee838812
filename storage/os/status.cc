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

// csvdb's own failures have codes outside the error numbers, so that no predicate of a call's
// outcome answers true for them: no error number says that a file changed while it was read,
// that it is no regular file, or that it did not keep what it was given.
constexpr int kChanged = -1;
constexpr int kNotAFile = -2;
constexpr int kNotKept = -3;

bool Status::IsChanged() const { return code_ == kChanged; }
bool Status::IsNotKept() const { return code_ == kNotKept; }

std::string Status::description() const {
  if (ok()) return "Success";
  // The words of the nearest error number, which the lines have always given.
  if (code_ == kNotAFile) return std::system_category().message(EINVAL);
  if (code_ == kNotKept) return std::system_category().message(EOPNOTSUPP);
  return std::system_category().message(code_);
}

Status Missing() { return FromCode(ENOENT); }
Status AlreadyThere() { return FromCode(EEXIST); }
Status FolderError() { return FromCode(EISDIR); }
Status NotAFile() { return FromCode(kNotAFile); }
Status Locked() { return FromCode(EWOULDBLOCK); }
Status Interrupted() { return FromCode(EINTR); }
Status Changed() { return FromCode(kChanged); }
Status NotKept() { return FromCode(kNotKept); }
Status ReadOnly() { return FromCode(EROFS); }

}  // namespace os
