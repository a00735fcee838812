// Loaded into csvdb with LD_PRELOAD by signal_timing.py: raises a signal once, in the instant
// before one call, a moment that a signal sent from outside hits only by chance. The handler has
// run by the time the call begins, as when the signal comes just before it.
//   SIGNAL_NUMBER  the signal
//   SIGNAL_BEFORE  "wait": the first poll or read of the input from SIGNAL_FILE, whichever comes
//                  first; "read": the first read of it; "fsync": the first fsync
//   SIGNAL_FILE    the file (a FIFO) that the input comes from, by path
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool raised = false;

template <typename Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

bool Before(const char* call) {
  const char* before = std::getenv("SIGNAL_BEFORE");
  return !raised && before != nullptr && std::strcmp(before, call) == 0;
}

bool IsTheInput(int fd) {
  const char* path = std::getenv("SIGNAL_FILE");
  struct stat file = {};
  struct stat wanted = {};
  return path != nullptr && fstat(fd, &file) == 0 && stat(path, &wanted) == 0 &&
         file.st_dev == wanted.st_dev && file.st_ino == wanted.st_ino;
}

void Raise() {
  raised = true;
  raise(std::atoi(std::getenv("SIGNAL_NUMBER")));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t capacity) {
  static auto* next = Next<ssize_t (*)(int, void*, size_t)>("read");
  if ((Before("read") || Before("wait")) && IsTheInput(fd)) Raise();
  return next(fd, buffer, capacity);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static auto* next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (Before("wait") && count > 0 && IsTheInput(fds[0].fd)) Raise();
  return next(fds, count, timeout);
}

extern "C" int fsync(int fd) {
  static auto* next = Next<int (*)(int)>("fsync");
  if (Before("fsync")) Raise();
  return next(fd);
}
