#include "storage/report.h"

#include <unistd.h>

namespace {

disk::Status output_status;

disk::Status WriteLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  return disk::WriteAll(fd, text);
}

}  // namespace

void Report(std::string_view line) {
  if (output_status.ok()) output_status = WriteLine(STDOUT_FILENO, line);
}

// Standard error is the last place left to tell of a failure, so a failure there has no one
// to be told to.
void ReportError(std::string_view line) { (void)WriteLine(STDERR_FILENO, line); }

std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [what, value] : fields) {
    if (value.find(',') == std::string_view::npos) continue;
    std::string problem(what);
    return problem.append(" ").append(value).append(" holds a comma");
  }
  return "";
}

void ReportFailure(std::string_view action, std::string_view name, std::string_view reason) {
  std::string line = "!Failed to ";
  line.append(action).append(" ").append(name).append(" because ").append(reason).append(".");
  Report(line);
}

const disk::Status& OutputStatus() { return output_status; }
