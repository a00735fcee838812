#include "storage/locks/lock_wait.h"

#include <algorithm>

#include "storage/locks/stop_request.h"
#include "storage/os/process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr milliseconds kLongestPause{50};

disk::Status Wait(int fd, disk::Status (*try_lock)(int), LockBudget* budget) {
  disk::Status s = try_lock(fd);
  while (s.IsLocked() && budget->Pause()) s = try_lock(fd);
  if (s.IsLocked() && StopRequested()) return disk::Interrupted();
  return s;
}

}  // namespace

bool LockBudget::Pause() {
  if (StopRequested() || spent_ >= kLockWait) return false;
  auto begin = steady_clock::now();
  disk::Pause(std::min<steady_clock::duration>(pause_, kLockWait - spent_));
  spent_ += steady_clock::now() - begin;
  pause_ = std::min(pause_ * 2, kLongestPause);
  return !StopRequested();
}

disk::Status CheckHeld(int fd) {
  if (fd < 0) return disk::Status{};
  disk::FileInfo info;
  return disk::Stat(fd, &info);
}

bool EndedByStop(const disk::Status& s) { return s.IsInterrupted() && StopRequested(); }

disk::Status LockWithin(int fd, LockBudget* budget) { return Wait(fd, disk::TryLock, budget); }

disk::Status LockSharedWithin(int fd, LockBudget* budget) {
  return Wait(fd, disk::TryLockShared, budget);
}
