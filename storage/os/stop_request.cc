#include "storage/os/stop_request.h"

#include <atomic>

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<int> stop_request = 0;
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

namespace os {

void RequestStop(int signal) { stop_request = signal; }

int StopRequest() { return stop_request; }

bool StopRequested() { return StopRequest() != 0; }

}  // namespace os
