#include "storage/os/streams.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "storage/os/calls.h"
#include "storage/os/error.h"

namespace os {
namespace {

// Waits until the non-blocking `fd` is ready for `events`; IsInterrupted when a signal comes
// first.
Status WaitUntilReady(int fd, short events) {
  struct pollfd wanted = {fd, events, 0};
  if (calls.poll(&wanted, 1, -1) < 0) return LastError();
  return Status{};
}

// Waits until `fd` has input or `wake` is readable, which fails with IsInterrupted; with no
// `wake` (-1) the read itself waits.
Status WaitForInput(int fd, int wake) {
  if (wake < 0) return Status{};
  struct pollfd wanted[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (calls.poll(wanted, 2, -1) < 0) return LastError();
  if (wanted[1].revents != 0) return FromCode(EINTR);
  return Status{};
}

// Tells whether `fd` takes a write at once. A pipe that does is one with a page free, which a
// write of at most PIPE_BUF bytes fills without waiting.
bool TakesWriteNow(int fd) {
  struct pollfd wanted = {fd, POLLOUT, 0};
  return calls.poll(&wanted, 1, 0) > 0;
}

// Waits until the non-blocking `fd` takes output, `wake` (unless -1) becomes readable or a signal
// comes; fails only when the wait itself does.
Status WaitForOutput(int fd, int wake) {
  struct pollfd wanted[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  if (calls.poll(wanted, 2, -1) < 0 && errno != EINTR) return LastError();
  return Status{};
}

}  // namespace

Status ReadInput(int fd, int wake, char* buffer, size_t capacity, size_t* got) {
  for (;;) {
    Status s = WaitForInput(fd, wake);
    if (!s.ok()) return s;
    ssize_t n = calls.read(fd, buffer, capacity);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Status{};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    if (wake < 0) s = WaitUntilReady(fd, POLLIN);
    if (!s.ok()) return s;
  }
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = calls.write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Status s = WaitUntilReady(fd, POLLOUT);
      if (!s.ok() && !s.IsInterrupted()) return s;
      continue;
    }
    if (n < 0) return LastError();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status{};
}

Status WriteOutput(int fd, std::string_view bytes, StopAsked stop_asked, int wake) {
  while (!bytes.empty()) {
    size_t size = bytes.size();
    if (stop_asked()) {
      if (!TakesWriteNow(fd)) return Interrupted();
      size = std::min(size, size_t{PIPE_BUF});
    }
    ssize_t n = calls.write(fd, bytes.data(), size);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    Status s = WaitForOutput(fd, wake);
    if (!s.ok()) return s;
  }
  return Status{};
}

Status FillClosedStandardDescriptors() {
  struct pollfd standard[] = {
      {kStandardInput, 0, 0}, {kStandardOutput, 0, 0}, {kStandardError, 0, 0}};
  if (calls.poll(standard, 3, 0) < 0) return LastError();
  for (const struct pollfd& one : standard) {
    if ((one.revents & POLLNVAL) == 0) continue;
    // Every lower number is open by now, so this one is the lowest free, the one open gives.
    int flags = one.fd == kStandardInput ? O_WRONLY : O_RDONLY;
    if (calls.openat(AT_FDCWD, "/dev/null", flags, 0) < 0) return LastError();
  }
  return Status{};
}

Status MakeWakePipe(int* read_end, int* write_end) {
  int ends[2];
  if (calls.pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return LastError();
  *read_end = ends[0];
  *write_end = ends[1];
  return Status{};
}

void Wake(int fd) {
  int saved = errno;
  // A full pipe is awake already, so a write that does not go through has nothing to tell.
  ssize_t written = calls.write(fd, "!", 1);
  (void)written;
  errno = saved;
}

}  // namespace os
