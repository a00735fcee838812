/*
 * Keeps the last number given to RequestStop, 0 until then, in a type that a signal handler may
 * write.
 */
#include "storage/stop_request.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t stop_request = 0;

}  // namespace

void RequestStop(int signal) { stop_request = signal; }

int StopRequest() { return stop_request; }
