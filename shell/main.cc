#include <new>
#include <string>

#include "shell/exit_status.h"
#include "shell/line_reader.h"
#include "shell/parser.h"
#include "shell/signals.h"
#include "storage/os/files.h"
#include "storage/os/process.h"
#include "storage/os/streams.h"
#include "storage/paths.h"
#include "storage/report.h"

namespace {

// Tells whether csvdb must stop before the next line: its output is lost, or a signal asked.
bool MustStop() { return !OutputStatus().ok() || StopSignal() != 0; }

// Returns `status`, unless standard output was lost (a message and kExitFailure) or a signal
// asked csvdb to stop (it then ends as that signal would). The statements so far are complete.
int Finish(int status) {
  if (!OutputStatus().ok()) {
    ReportError("Error: could not write standard output: " + OutputStatus().description());
    return kExitFailure;
  }
  if (StopSignal() != 0) disk::EndBySignal(StopSignal());
  return status;
}

int RunInteractive() {
  LineReader input(disk::kStandardInput, StopWaker());
  std::string line;
  while (!MustStop() && input.ReadLine(&line)) {
    if (line == ".EXIT" || RunLine(&line) == AfterLine::kExit) return Finish(kExitSuccess);
  }
  if (MustStop() || input.status().ok()) return Finish(kExitSuccess);
  ReportError("Error: could not read standard input: " + input.status().description());
  return kExitFailure;
}

// Opens the script; a folder opens but is no file to run.
bool OpenScript(const std::string& name, disk::Descriptor* script) {
  if (!disk::OpenForReading(name, script).ok()) return false;
  disk::FileInfo info;
  return disk::Stat(script->get(), &info).ok() && info.kind != disk::Kind::kFolder;
}

int RunScript(const std::string& name) {
  disk::Descriptor script;
  if (!OpenScript(name, &script)) {
    ReportError("Error: could not open file " + name);
    return kExitFailure;
  }
  LineReader input(script.get());
  std::string line;
  while (!MustStop() && input.ReadLine(&line)) {
    if (RunLine(&line) == AfterLine::kExit) return Finish(kExitSuccess);
  }
  if (MustStop()) return Finish(kExitSuccess);
  if (!input.status().ok()) {
    ReportError("Error: could not read file " + name + ": " + input.status().description());
    return kExitFailure;
  }
  Report("All Done.");
  return Finish(kExitSuccess);
}

int Run(int argc, char** argv) {
  if (!StartFolderStatus().ok()) {
    ReportError("Error: could not find the start folder: " + StartFolderStatus().description());
    return kExitFailure;
  }
  HandleSignals();
  if (argc == 1) return RunInteractive();
  if (argc == 2) return RunScript(argv[1]);
  Report("Invalid command line arguments");
  return Finish(kExitSuccess);
}

}  // namespace

int main(int argc, char** argv) {
  // A line, or line 1 or 2 of a table file, larger than memory is the one thing that can throw;
  // every statement before it is complete on disk, and the one it stopped changed nothing.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    ReportError("Error: out of memory");
    return kExitFailure;
  }
}
