#include "shell/program_end.h"

#include <cstdlib>

#include "shell/exit_status.h"
#include "shell/signals.h"
#include "storage/os/process.h"
#include "storage/report.h"

int Finish(int status) {
  if (!OutputStatus().ok()) {
    ReportError({kCannotWriteOutput, OutputStatus().description()});
    return kExitFailure;
  }
  if (StopSignal() != 0) disk::EndBySignal(StopSignal());
  return status;
}

void EndProgram(int status) { std::exit(Finish(status)); }
