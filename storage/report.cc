#include "storage/report.h"

#include "storage/os/streams.h"

namespace {

disk::Status output_status;

// Writes the line made of `pieces` and a line feed to `fd` in one call. The buffer is kept from
// line to line, so that a message costs no allocation.
disk::Status WriteLine(int fd, std::initializer_list<std::string_view> pieces) {
  static std::string text;
  text.clear();
  for (std::string_view piece : pieces) text.append(piece);
  text.push_back('\n');
  return disk::WriteAll(fd, text);
}

}  // namespace

void Report(std::string_view line) { Report({line}); }

void Report(std::initializer_list<std::string_view> pieces) {
  if (output_status.ok()) output_status = WriteLine(disk::kStandardOutput, pieces);
}

// Standard error is the last place left to tell of a failure, so a failure there has no one
// to be told to.
void ReportError(std::string_view line) { (void)WriteLine(disk::kStandardError, {line}); }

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
  Report({"!Failed to ", action, " ", name, " because ", reason, "."});
}

const disk::Status& OutputStatus() { return output_status; }
