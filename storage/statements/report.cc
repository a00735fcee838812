#include "storage/statements/report.h"

#include <cstring>

#include "storage/locks/lock_wait.h"
#include "storage/locks/names_lock.h"
#include "storage/os/stop_request.h"
#include "storage/os/streams.h"

namespace {

os::Status output_status;
int output_wake = -1;

// Writes the line made of `pieces` and a line feed to `fd`, in one call unless a stop signal came
// while the reader did not read. The buffer is kept from line to line and only ever grows, so
// that a message costs no allocation, and the pieces are copied into it without a look at its
// size each.
os::Status WriteLine(int fd, std::initializer_list<std::string_view> pieces) {
  static std::string text;
  size_t size = 1;
  for (std::string_view piece : pieces) size += piece.size();
  if (text.size() < size) text.resize(size);
  char* at = text.data();
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  *at = '\n';
  return os::WriteOutput(fd, std::string_view(text.data(), size), os::StopRequested, output_wake);
}

}  // namespace

void Report(std::string_view line) { Report({line}); }

void Report(std::initializer_list<std::string_view> pieces) {
  if (output_status.ok()) output_status = WriteLine(os::kStandardOutput, pieces);
}

void Report(const NamedLine& line, std::string_view name) {
  Report({line.before, name, line.after});
}

// Standard error is the last place left to tell of a failure, so a failure there has no one
// to be told to.
void ReportError(std::initializer_list<std::string_view> pieces) {
  (void)WriteLine(os::kStandardError, pieces);
}

std::string Reason(const os::Status& s) {
  return s == os::Changed() ? std::string(kChangedWhileRead) : s.description();
}

void ReportFailure(std::string_view action, std::string_view name, std::string_view reason) {
  Report({kFailedTo, action, " ", name, kBecause, reason, kFullStop});
}

void ReportFailure(std::string_view action, std::string_view name, const os::Status& s,
                   std::string_view lock_file) {
  std::string reason = Reason(s);
  if (s.where() == os::Where::kDatabaseLock) {
    return Report({kFailedTo, action, " ", name, kBecause, kOfDatabaseLock, lock_file,
                   kLockFileThen, reason, kFullStop});
  }
  if (s.where() == os::Where::kNamesLock) {
    return Report({kFailedTo, action, " ", name, kBecause, kOfNamesLock, kNamesLockName,
                   kLockFileThen, reason, kFullStop});
  }
  ReportFailure(action, name, reason);
}

void ReportRefusal(std::string_view action, std::string_view name, const os::Status& s,
                   std::string_view lock_file) {
  if (EndedByStop(s)) return;
  if (s.IsLocked()) return ReportFailure(action, name, kLocked);
  ReportFailure(action, name, s, lock_file);
}

const os::Status& OutputStatus() { return output_status; }

void EndOutputWaitsBy(int wake) { output_wake = wake; }
