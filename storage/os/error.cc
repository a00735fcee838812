#include "storage/os/error.h"

#include <cerrno>

namespace os {

Status FromCode(int code) {
  uint32_t traits = 0;
  switch (code) {
    case 0:
      break;
    // Network file systems answer ESTALE for what another machine removed.
    case ESTALE:
      traits = Status::kMissing | Status::kStale;
      break;
    case ENOENT:
      traits = Status::kMissing | Status::kUnopenable;
      break;
    case ENOTDIR:
      traits = Status::kMissing;
      break;
    // Linux answers rmdir of a folder with entries with ENOTEMPTY; POSIX also allows EEXIST.
    case EEXIST:
      traits = Status::kAlreadyThere | Status::kNotEmpty;
      break;
    case ENOTEMPTY:
      traits = Status::kNotEmpty;
      break;
    case EISDIR:
      traits = Status::kFolder;
      break;
    case ENAMETOOLONG:
      traits = Status::kNameTooLong;
      break;
    case EWOULDBLOCK:
      traits = Status::kLocked;
      break;
    case EINTR:
      traits = Status::kInterrupted;
      break;
    // renameat2 answers a flag it does not know with EINVAL: FUSE and NFS know no
    // RENAME_NOREPLACE.
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      traits = Status::kUnsupported;
      break;
    case EPERM:
      traits = Status::kNotPermitted | Status::kForbidden | Status::kUnreadable;
      break;
    case EACCES:
      traits = Status::kForbidden | Status::kUnreadable;
      break;
    // A loop of links and a socket: names that no open can reach a file through.
    case ELOOP:
    case ENXIO:
      traits = Status::kUnopenable | Status::kUnreadable;
      break;
    case ENODEV:
      traits = Status::kUnreadable;
      break;
    case EROFS:
      traits = Status::kReadOnly;
      break;
    case ENOSPC:
    case EDQUOT:
      traits = Status::kNoSpace;
      break;
    // NFS takes an exclusive lock only through a descriptor open for writing.
    case EBADF:
      traits = Status::kNeedsWritable;
      break;
    case kChangedCode:
      traits = Status::kChanged;
      break;
    case kNotKeptCode:
      traits = Status::kNotKept;
      break;
    case kUnevenCode:
      traits = Status::kUneven;
      break;
    default:
      break;
  }
  return Status(code, traits);
}

Status LastError() { return FromCode(errno); }

}  // namespace os
