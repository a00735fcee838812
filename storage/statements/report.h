// Printing the message lines, whose words storage/messages.h holds.
#ifndef CSVDB_STORAGE_STATEMENTS_REPORT_H_
#define CSVDB_STORAGE_STATEMENTS_REPORT_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "storage/messages.h"
#include "storage/os/status.h"

// Prints `line` and a line feed on standard output at once. Once a line could not be written,
// nothing more is printed there and OutputStatus() tells why: IsInterrupted when a stop signal
// came while the reader did not take the line, which may then be cut short.
void Report(std::string_view line);

// Prints the line made of `pieces`, joined as they are, as Report does.
void Report(std::initializer_list<std::string_view> pieces);

// Prints `line` about the database or table `name`, as Report does.
void Report(const NamedLine& line, std::string_view name);

// Prints the line made of `pieces` and a line feed on standard error at once, unless a stop
// signal came while the reader did not take it.
void ReportError(std::initializer_list<std::string_view> pieces);

// Makes `wake` (readable once a stop signal came) end a wait of Report or ReportError for a
// non-blocking output to take a line.
void EndOutputWaitsBy(int wake);

// Returns the words a line gives for the failed `s`: csvdb's own for a file that changed while
// it was read, the system's text for the rest.
std::string Reason(const os::Status& s);

// Prints the failure line "!Failed to ACTION NAME because REASON." on standard output.
void ReportFailure(std::string_view action, std::string_view name, std::string_view reason);

// Prints the failure line for the failed `s`: its reason is the system's text, after the lock
// file that stood in the way where one did (`lock_file` for the database's, else the names').
void ReportFailure(std::string_view action, std::string_view name, const os::Status& s,
                   std::string_view lock_file);

// Prints the answer of the statement `action` on `name` that failed with `s`: nothing where a
// stop signal ended a wait (csvdb ends next), that it was locked where a lock was not had in
// time, else the failure line as ReportFailure prints it with `lock_file`.
void ReportRefusal(std::string_view action, std::string_view name, const os::Status& s,
                   std::string_view lock_file);

// Returns why a line could not be written to standard output, or success.
const os::Status& OutputStatus();

#endif  // CSVDB_STORAGE_STATEMENTS_REPORT_H_
