// The one table through which the layer calls the operating system. Each entry answers as the
// call it names does (-1, or nullptr, with errno set on failure), so a test can put a stand-in
// in place of any entry, failing that call, and watch csvdb answer; csvdb pays one indirect call.
// Nothing outside the layer calls through it; only tests swap its entries.
#ifndef CSVDB_STORAGE_OS_CALLS_H_
#define CSVDB_STORAGE_OS_CALLS_H_

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace os {

struct SystemCalls {
  // Files and folders.
  int (*openat)(int folder, const char* name, int flags, mode_t permissions);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t capacity);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  int (*fstat)(int fd, struct stat* info);
  int (*fstatat)(int folder, const char* name, struct stat* info, int flags);
  int (*faccessat)(int folder, const char* name, int mode, int flags);
  int (*statx)(int folder, const char* name, int flags, unsigned int mask, struct statx* info);
  ssize_t (*readlinkat)(int folder, const char* name, char* target, size_t capacity);
  char* (*getcwd)(char* buffer, size_t size);
  int (*mkdirat)(int folder, const char* name, mode_t permissions);
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t permissions);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fsync)(int fd);
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
  int (*renameat2)(int from_folder, const char* from, int to_folder, const char* to,
                   unsigned int flags);
  int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
  int (*unlinkat)(int folder, const char* name, int flags);
  ssize_t (*getdents64)(int fd, void* buffer, size_t capacity);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*flistxattr)(int fd, char* names, size_t capacity);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t capacity);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // Input, output and wake.
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
  int (*pipe2)(int ends[2], int flags);
  // The process and its signals.
  pid_t (*getpid)();
  uid_t (*geteuid)();
  int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* before);
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* before);
  int (*raise)(int signal);
  int (*nanosleep)(const struct timespec* wanted, struct timespec* left);
};

// The calls in force: the system's own, unless a test has put stand-ins in.
extern SystemCalls calls;

// The system's own calls, for a test to put back or to call from a stand-in.
extern const SystemCalls kSystemCalls;

}  // namespace os

#endif  // CSVDB_STORAGE_OS_CALLS_H_
