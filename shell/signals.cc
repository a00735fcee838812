#include "shell/signals.h"

#include <initializer_list>

#include "storage/os/process.h"
#include "storage/os/stop_request.h"
#include "storage/os/streams.h"

namespace {

int waker_read = -1;
int waker_write = -1;

void NoteStop(int signal) {
  os::RequestStop(signal);
  if (waker_write >= 0) os::Wake(waker_write);
}

}  // namespace

void HandleSignals() {
  // Without the pipe a signal in the instant before a wait begins waits for the next line.
  if (!os::MakeWakePipe(&waker_read, &waker_write).ok()) waker_read = waker_write = -1;
  for (int signal : {os::kInterruptSignal, os::kTerminateSignal, os::kHangUpSignal}) {
    bool ignored = false;
    // A signal ignored from the start stays so, as nohup and a shell's background jobs expect.
    if (os::IsIgnored(signal, &ignored).ok() && ignored) continue;
    (void)os::Catch(signal, NoteStop);
  }
  (void)os::Ignore(os::kFileTooLargeSignal);
}

int StopWaker() { return waker_read; }
