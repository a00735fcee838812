// The end of a run that did not fail on its own: standard output lost or a stop signal still
// decide how csvdb ends, whichever way out it takes.
#ifndef CSVDB_SHELL_PROGRAM_END_H_
#define CSVDB_SHELL_PROGRAM_END_H_

// Returns `status`, unless standard output was lost (prints "Error: could not write standard
// output: REASON" on standard error and returns kExitFailure) or a signal asked csvdb to stop
// (it then ends as that signal would, also when that signal cut a line short). The statements so
// far are complete.
int Finish(int status);

// Ends the process with the status that Finish(status) gives.
[[noreturn]] void EndProgram(int status);

#endif  // CSVDB_SHELL_PROGRAM_END_H_
