#include "storage/os/process.h"

#include <signal.h>

#include <cstdlib>

#include "storage/os/calls.h"
#include "storage/os/error.h"

#ifdef CSVDB_COVERAGE
// The coverage runtime's: writes the counts so far, as exit does.
extern "C" void __gcov_dump() noexcept;  // NOLINT(bugprone-reserved-identifier)
#endif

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

#ifdef CSVDB_COVERAGE
// Writes the counts that a process ended by a signal would not, every signal held off meanwhile
// so that none ends the process halfway through a file. The calls are the runtime's, not csvdb's,
// and go past the layer's table.
void WriteCoverageCounts() noexcept {
  sigset_t every;
  sigset_t before;
  sigfillset(&every);
  (void)::sigprocmask(SIG_BLOCK, &every, &before);
  __gcov_dump();
  (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
}
#endif

}  // namespace

pid_t ProcessId() { return calls.getpid(); }

uid_t EffectiveUser() { return calls.geteuid(); }

void Pause(std::chrono::nanoseconds span) {
  // The cast drops the fraction: 1.5 s becomes 1 s and 500000000 ns, which keeps the nanosecond
  // field below one second.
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
#ifdef CSVDB_COVERAGE
  WriteCoverageCounts();
#endif
  (void)calls.raise(signal);
  // Only a signal that cannot end the process comes back here.
  std::abort();
}

}  // namespace os
