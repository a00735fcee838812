// The message lines that csvdb prints.
#ifndef CSVDB_STORAGE_REPORT_H_
#define CSVDB_STORAGE_REPORT_H_

#include <string_view>

// Reasons shared by the "!Failed to ..." lines.
inline constexpr std::string_view kAlreadyExists = "it already exists";
inline constexpr std::string_view kDoesNotExist = "it does not exist";
inline constexpr std::string_view kInvalidName = "it is not a valid name";

// Prints `line` and a line feed on standard output at once.
void Report(std::string_view line);

// Prints `line` and a line feed on standard error at once.
void ReportError(std::string_view line);

// Prints "!Failed to " + action + " " + name + " because " + reason + "." on standard output.
void ReportFailure(std::string_view action, std::string_view name, std::string_view reason);

#endif  // CSVDB_STORAGE_REPORT_H_
