#include <unistd.h>

#include <new>
#include <string>

#include "shell/exit_status.h"
#include "shell/line_reader.h"
#include "shell/parser.h"
#include "storage/disk.h"
#include "storage/paths.h"
#include "storage/report.h"

namespace {

int RunInteractive() {
  LineReader input(STDIN_FILENO);
  std::string line;
  while (input.Next(&line)) {
    if (line == ".EXIT") return kExitSuccess;
    parser(line);
  }
  if (input.status().ok()) return kExitSuccess;
  ReportError("Error: could not read standard input: " + input.status().description);
  return kExitFailure;
}

// Opens the script; a folder opens but is no file to run.
bool OpenScript(const std::string& name, int* fd) {
  if (!disk::OpenForReading(name, fd).ok()) return false;
  disk::FileInfo info;
  if (disk::Describe(*fd, &info).ok() && info.kind != disk::Kind::kFolder) return true;
  disk::CloseUnwritten(*fd);
  return false;
}

int RunScript(const std::string& name) {
  int fd;
  if (!OpenScript(name, &fd)) {
    ReportError("Error: could not open file " + name);
    return kExitFailure;
  }
  LineReader script(fd);
  std::string line;
  while (script.Next(&line)) parser(line);
  if (script.status().ok()) Report("All Done.");
  disk::CloseUnwritten(fd);
  if (script.status().ok()) return kExitSuccess;
  ReportError("Error: could not read file " + name + ": " + script.status().description);
  return kExitFailure;
}

int Run(int argc, char** argv) {
  if (!StartFolderStatus().ok()) {
    ReportError("Error: could not find the start folder: " + StartFolderStatus().description);
    return kExitFailure;
  }
  if (argc == 1) return RunInteractive();
  if (argc == 2) return RunScript(argv[1]);
  Report("Invalid command line arguments");
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // A line or a table file larger than memory is the one thing that can throw; every statement
  // before it is complete on disk, and the one it stopped left its table files untouched.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    ReportError("Error: out of memory");
    return kExitFailure;
  }
}
