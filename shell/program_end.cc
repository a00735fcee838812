#include "shell/program_end.h"

#include <cstdlib>

#include "shell/exit_status.h"
#include "shell/signals.h"
#include "storage/os/process.h"
#include "storage/statements/report.h"

int Finish(int status) {
  // A line that a stop signal cut short, its reader not reading, was not lost but given up.
  if (StopSignal() != 0 && OutputStatus().IsInterrupted()) disk::EndBySignal(StopSignal());
  if (!OutputStatus().ok()) {
    ReportError({kCannotWriteOutput, Reason(OutputStatus())});
    return kExitFailure;
  }
  if (StopSignal() != 0) disk::EndBySignal(StopSignal());
  return status;
}

void EndProgram(int status) { std::exit(Finish(status)); }
