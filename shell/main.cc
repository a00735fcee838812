#include <new>
#include <string>

#include "shell/exit_status.h"
#include "shell/line_reader.h"
#include "shell/parser.h"
#include "shell/program_end.h"
#include "shell/signals.h"
#include "storage/names/paths.h"
#include "storage/os/files.h"
#include "storage/os/stop_request.h"
#include "storage/os/streams.h"
#include "storage/statements/report.h"

namespace {

// Tells whether csvdb must stop before the next line: its output is lost, or a signal asked.
bool MustStop() { return !OutputStatus().ok() || os::StopRequested(); }

// Reads the next line into `*line` unless csvdb must stop. A signal that came while the read
// waited ends csvdb before the line that the read brought runs.
bool NextLine(LineReader* input, std::string* line) {
  return !MustStop() && input->ReadLine(line) && !MustStop();
}

int RunInteractive() {
  LineReader input(os::kStandardInput, StopWaker());
  std::string line;
  while (NextLine(&input, &line)) {
    if (line == ".EXIT") return Finish(kExitSuccess);
    parser(std::move(line));
    TakeSpentLine(&line);
  }
  if (MustStop() || input.status().ok()) return Finish(kExitSuccess);
  ReportError({kCannotReadInput, Reason(input.status())});
  return kExitFailure;
}

// Opens the script, which `*info` then describes; a folder opens but is no file to run.
bool OpenScript(const std::string& name, os::Descriptor* script, os::FileInfo* info) {
  if (!os::OpenForReadingAt(os::WorkingFolder(), name, script).ok()) return false;
  return os::Stat(script->get(), info).ok() && info->kind != os::Kind::kFolder;
}

int RunScript(const std::string& name) {
  os::Descriptor script;
  os::FileInfo info;
  if (!OpenScript(name, &script, &info)) {
    ReportError({kCannotOpenFile, name});
    return kExitFailure;
  }
  // A read of a regular file never waits, so only a pipe or FIFO is waited on with the wake.
  LineReader input(script.get(), info.kind == os::Kind::kRegular ? -1 : StopWaker());
  std::string line;
  while (NextLine(&input, &line)) {
    parser(std::move(line));
    TakeSpentLine(&line);
  }
  if (MustStop()) return Finish(kExitSuccess);
  if (!input.status().ok()) {
    ReportError({kCannotReadFile.before, name, kCannotReadFile.after, Reason(input.status())});
    return kExitFailure;
  }
  Report(kAllDone);
  return Finish(kExitSuccess);
}

int Run(int argc, char** argv) {
  // Before csvdb makes any descriptor, so that none takes a standard number: the start folder,
  // read before main, needed none.
  os::Status standard = os::FillClosedStandardDescriptors();
  if (!standard.ok()) {
    ReportError({kCannotOpenDevNull, Reason(standard)});
    return kExitFailure;
  }
  if (!StartFolderStatus().ok()) {
    ReportError({kCannotFindStart, Reason(StartFolderStatus())});
    return kExitFailure;
  }
  HandleSignals();
  EndOutputWaitsBy(StopWaker());
  if (argc == 1) return RunInteractive();
  if (argc == 2) return RunScript(argv[1]);
  Report(kInvalidArguments);
  return Finish(kExitSuccess);
}

}  // namespace

int main(int argc, char** argv) {
  // A line, or line 1 or 2 of a table file, larger than memory is the one thing that can throw;
  // every statement before it is complete on disk, and the one it stopped changed nothing.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    ReportError({kOutOfMemory});
    return kExitFailure;
  }
}
