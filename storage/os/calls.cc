#include "storage/os/calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace os {
namespace {

// openat takes its permissions as a variadic argument, which no table entry can be.
int OpenAt(int folder, const char* name, int flags, mode_t permissions) {
  return ::openat(folder, name, flags, permissions);
}

}  // namespace

// Constant-initialised, so that the start folder, read before main, already finds it filled.
constexpr SystemCalls kSystemCalls = {
    .openat = OpenAt,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .faccessat = ::faccessat,
    .statx = ::statx,
    .readlinkat = ::readlinkat,
    .getcwd = ::getcwd,
    .mkdirat = ::mkdirat,
    .flock = ::flock,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .fsync = ::fsync,
    .renameat = ::renameat,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .getdents64 = ::getdents64,
    .lseek = ::lseek,
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .poll = ::poll,
    .pipe2 = ::pipe2,
    .getpid = ::getpid,
    .geteuid = ::geteuid,
    .sigaction = ::sigaction,
    .sigprocmask = ::sigprocmask,
    .raise = ::raise,
    .nanosleep = ::nanosleep,
};

constinit SystemCalls calls = kSystemCalls;

}  // namespace os
