// Turning the system's error numbers into a Status; for the layer's own code only, so that the
// rest of csvdb never sees an error number.
#ifndef CSVDB_STORAGE_OS_ERROR_H_
#define CSVDB_STORAGE_OS_ERROR_H_

#include "storage/os/status.h"

namespace os {

// csvdb's own failures have codes outside the error numbers, so that no predicate of a call's
// outcome answers true for them: no error number says that a file changed while it was read,
// that it is no regular file, that it did not keep what it was given, or that a table's lines
// disagree.
inline constexpr int kChangedCode = -1;
inline constexpr int kNotAFileCode = -2;
inline constexpr int kNotKeptCode = -3;
inline constexpr int kUnevenCode = -4;

// The Status that a failing call with this error number, or csvdb's own code, gives.
Status FromCode(int code);

// The Status of the call that has just failed, from errno.
Status LastError();

// Success when a call returned 0, else LastError().
inline Status Result(int returned) { return returned == 0 ? Status{} : LastError(); }

}  // namespace os

#endif  // CSVDB_STORAGE_OS_ERROR_H_
