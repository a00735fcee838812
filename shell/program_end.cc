#include "shell/program_end.h"

#include <cstdlib>

#include "shell/exit_status.h"
#include "storage/os/process.h"
#include "storage/os/stop_request.h"
#include "storage/statements/report.h"

int Finish(int status) {
  // A line that a stop signal cut short, its reader not reading, was not lost but given up.
  if (os::StopRequested() && OutputStatus().IsInterrupted()) os::EndBySignal(os::StopRequest());
  if (!OutputStatus().ok()) {
    ReportError({kCannotWriteOutput, Reason(OutputStatus())});
    return kExitFailure;
  }
  if (os::StopRequested()) os::EndBySignal(os::StopRequest());
  return status;
}

void EndProgram(int status) { std::exit(Finish(status)); }
