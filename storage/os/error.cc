#include "storage/os/error.h"

#include <cerrno>

namespace os {

// Each error number has one trait at most: the predicates say which of them they answer for.
Status FromCode(int code) {
  uint32_t trait = 0;
  switch (code) {
    case ENOENT:
      trait = Status::kNoEntry;
      break;
    case ENOTDIR:
      trait = Status::kNotFolder;
      break;
    // Network file systems answer ESTALE for what another machine removed.
    case ESTALE:
      trait = Status::kStale;
      break;
    case EEXIST:
      trait = Status::kExists;
      break;
    case ENOTEMPTY:
      trait = Status::kNotEmpty;
      break;
    case EISDIR:
      trait = Status::kFolder;
      break;
    case ENAMETOOLONG:
      trait = Status::kNameTooLong;
      break;
    case EWOULDBLOCK:
      trait = Status::kLocked;
      break;
    case EINTR:
      trait = Status::kInterrupted;
      break;
    // renameat2 answers a flag it does not know with EINVAL: FUSE and NFS know no
    // RENAME_NOREPLACE.
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      trait = Status::kUnsupported;
      break;
    case EPERM:
      trait = Status::kNotPermitted;
      break;
    case EACCES:
      trait = Status::kDenied;
      break;
    // A loop of links and a socket: names that no open can reach a file through.
    case ELOOP:
    case ENXIO:
      trait = Status::kNoFile;
      break;
    case ENODEV:
      trait = Status::kNoDevice;
      break;
    case EROFS:
      trait = Status::kReadOnly;
      break;
    case ENOSPC:
    case EDQUOT:
      trait = Status::kNoSpace;
      break;
    // NFS takes an exclusive lock only through a descriptor open for writing.
    case EBADF:
      trait = Status::kNeedsWritable;
      break;
    default:
      break;
  }
  return Status(code, trait, Where::kCall);
}

Status LastError() { return FromCode(errno); }

}  // namespace os
