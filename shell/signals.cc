#include "shell/signals.h"

#include <signal.h>

#include <cstdlib>
#include <initializer_list>

namespace {

volatile sig_atomic_t stop_signal = 0;

void NoteStop(int signal) { stop_signal = signal; }

}  // namespace

void HandleSignals() {
  struct sigaction action = {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read of standard input that waits for a person ends at once.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return stop_signal; }

void EndBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, signal);
  sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
  raise(signal);
  std::abort();
}
