/*
 * Builds the failures csvdb states itself through FromCode, as a failed call's would be, and turns
 * any outcome's code back into words, reading the code alone, so WordsOnly() changes no text.
 */
#include "storage/os/status.h"

#include <cerrno>
#include <system_error>

#include "storage/os/error.h"

namespace os {

std::string Status::description() const {
  if (ok()) return "Success";
  // The words of the nearest error number, which the lines have always given.
  if (code_ == kNotAFileCode) return std::system_category().message(EINVAL);
  if (code_ == kNotKeptCode) return std::system_category().message(EOPNOTSUPP);
  return std::system_category().message(code_);
}

Status Missing() { return FromCode(ENOENT); }
Status AlreadyThere() { return FromCode(EEXIST); }
Status FolderError() { return FromCode(EISDIR); }
// Has its own code, not EINVAL, so == tells it from a call that failed with EINVAL, though both
// read the same.
Status InvalidArgument() { return FromCode(kNotAFileCode); }
// On Linux EWOULDBLOCK equals EAGAIN, hence the words.
Status Locked() { return FromCode(EWOULDBLOCK); }
Status Interrupted() { return FromCode(EINTR); }
Status Changed() { return FromCode(kChangedCode); }
Status NotKept() { return FromCode(kNotKeptCode); }
Status Uneven() { return FromCode(kUnevenCode); }
Status ReadOnly() { return FromCode(EROFS); }

}  // namespace os
