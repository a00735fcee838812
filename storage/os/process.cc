#include "storage/os/process.h"

#include <signal.h>

#include <cstdlib>

#include "storage/os/calls.h"
#include "storage/os/error.h"

namespace os {
namespace {

static_assert(kHangUpSignal == SIGHUP && kInterruptSignal == SIGINT &&
              kTerminateSignal == SIGTERM && kFileTooLargeSignal == SIGXFSZ);

Status SetAction(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return Result(calls.sigaction(signal, &action, nullptr));
}

}  // namespace

pid_t ProcessId() { return calls.getpid(); }

uid_t EffectiveUser() { return calls.geteuid(); }

void Pause(std::chrono::nanoseconds span) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  struct timespec wanted = {static_cast<time_t>(seconds.count()),
                            static_cast<long>((span - seconds).count())};
  // A signal ends the sleep early, which only brings the caller's next look forward.
  (void)calls.nanosleep(&wanted, nullptr);
}

Status IsIgnored(int signal, bool* ignored) {
  struct sigaction before = {};
  *ignored = false;
  if (calls.sigaction(signal, nullptr, &before) != 0) return LastError();
  *ignored = before.sa_handler == SIG_IGN;
  return Status{};
}

Status Catch(int signal, void (*handler)(int)) { return SetAction(signal, handler); }

Status Ignore(int signal) { return SetAction(signal, SIG_IGN); }

void EndBySignal(int signal) {
  (void)SetAction(signal, SIG_DFL);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, signal);
  (void)calls.sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
  (void)calls.raise(signal);
  // Only a signal that cannot end the process comes back here.
  std::abort();
}

}  // namespace os
