/*
 * Waits for a lock by trying, pausing and trying again; the budget keeps both the time spent and
 * the pause length, so a later wait goes on where an earlier one stopped.
 */
#include "storage/locks/lock_wait.h"

#include <algorithm>

#include "storage/os/process.h"
#include "storage/os/stop_request.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr milliseconds kLongestPause{50};

os::Status Wait(int fd, os::LockKind kind, LockBudget* budget) {
  // The first try comes before the budget is asked, so a free lock is taken even when no time is
  // left.
  os::Status s = os::TryLock(fd, kind);
  while (s.IsLocked() && budget->PausedForRetry()) s = os::TryLock(fd, kind);
  if (s.IsLocked() && os::StopRequested()) return os::Interrupted();
  return s;
}

}  // namespace

bool LockBudget::PausedForRetry() {
  if (os::StopRequested() || spent_ >= kLockWait) return false;
  auto begin = steady_clock::now();
  os::Pause(std::min<steady_clock::duration>(pause_, kLockWait - spent_));
  spent_ += steady_clock::now() - begin;
  // The pauses run 1, 2, 4 up to 32 ms, then stay at 50.
  pause_ = std::min(pause_ * 2, kLongestPause);
  return !os::StopRequested();
}

os::Status StatLock(int fd) {
  if (fd < 0) return os::Status{};
  os::Kind kind;
  os::FileId id;
  return os::KindAndId(fd, &kind, &id);
}

bool EndedByStop(const os::Status& s) { return s.IsInterrupted() && os::StopRequested(); }

os::Status LockWithin(int fd, LockBudget* budget) {
  return Wait(fd, os::LockKind::kExclusive, budget);
}

os::Status LockSharedWithin(int fd, LockBudget* budget) {
  return Wait(fd, os::LockKind::kShared, budget);
}
