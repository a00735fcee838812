// The message lines that csvdb prints.
#ifndef CSVDB_STORAGE_REPORT_H_
#define CSVDB_STORAGE_REPORT_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "storage/os/status.h"

// Reasons shared by the "!Failed to ..." lines.
inline constexpr std::string_view kAlreadyExists = "it already exists";
inline constexpr std::string_view kDoesNotExist = "it does not exist";
inline constexpr std::string_view kInvalidName = "it is not a valid name";

// Returns the reason why the first of `fields` (what it is, its text) that holds a "," cannot be
// stored, as in "column name a,b holds a comma", or "" when none does.
std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Prints `line` and a line feed on standard output at once. Once a line could not be written,
// nothing more is printed there and OutputStatus() tells why.
void Report(std::string_view line);

// Prints the line made of `pieces`, joined as they are, as Report does.
void Report(std::initializer_list<std::string_view> pieces);

// Prints `line` and a line feed on standard error at once.
void ReportError(std::string_view line);

// Prints "!Failed to " + action + " " + name + " because " + reason + "." on standard output.
void ReportFailure(std::string_view action, std::string_view name, std::string_view reason);

// Returns why a line could not be written to standard output, or success.
const disk::Status& OutputStatus();

#endif  // CSVDB_STORAGE_REPORT_H_
