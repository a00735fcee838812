// Turning the system's error numbers into a Status; for the layer's own code only, so that the
// rest of csvdb never sees an error number.
#ifndef CSVDB_STORAGE_OS_ERROR_H_
#define CSVDB_STORAGE_OS_ERROR_H_

#include "storage/os/status.h"

namespace os {

// The Status that a failing call with this error number gives.
Status FromCode(int code);

// The Status of the call that has just failed, from errno.
Status LastError();

// Success when a call returned 0, else LastError().
Status Result(int returned);

}  // namespace os

#endif  // CSVDB_STORAGE_OS_ERROR_H_
