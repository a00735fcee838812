#include "storage/report.h"

#include <unistd.h>

#include <string>

#include "storage/disk.h"

namespace {

void WriteLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  // Nowhere is left to tell of a failed message; the statement's work stands as it is.
  if (!disk::WriteAll(fd, text).ok()) return;
}

}  // namespace

void Report(std::string_view line) { WriteLine(STDOUT_FILENO, line); }

void ReportError(std::string_view line) { WriteLine(STDERR_FILENO, line); }

void ReportFailure(std::string_view action, std::string_view name, std::string_view reason) {
  std::string line = "!Failed to ";
  line.append(action).append(" ").append(name).append(" because ").append(reason).append(".");
  Report(line);
}
