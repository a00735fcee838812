#include "shell/signals.h"

#include <signal.h>

#include <cstdlib>
#include <initializer_list>

#include "storage/os/files.h"

namespace {

volatile sig_atomic_t stop_signal = 0;
int waker_read = -1;
int waker_write = -1;

void NoteStop(int signal) {
  stop_signal = signal;
  if (waker_write >= 0) disk::Wake(waker_write);
}

}  // namespace

void HandleSignals() {
  // Without the pipe a signal in the instant before a wait begins waits for the next line.
  if (!disk::MakeWakePipe(&waker_read, &waker_write).ok()) waker_read = waker_write = -1;
  struct sigaction action = {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read of standard input that waits for a person ends at once.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before = {};
    // A signal ignored from the start stays so, as nohup and a shell's background jobs expect.
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return stop_signal; }

int StopWaker() { return waker_read; }

void EndBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, signal);
  sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
  raise(signal);
  std::abort();
}
