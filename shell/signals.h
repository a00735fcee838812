// Signals end csvdb between statements, never inside one, so that no statement is left half done
// by a user's Ctrl-C or a service manager's SIGTERM.
#ifndef CSVDB_SHELL_SIGNALS_H_
#define CSVDB_SHELL_SIGNALS_H_

// Makes SIGINT, SIGTERM and SIGHUP only note that csvdb must stop (those ignored from the start
// stay ignored), and ignores SIGXFSZ, so that a write past the file-size limit fails like any
// other write.
void HandleSignals();

// Returns a descriptor that becomes readable once a signal asked csvdb to stop, so that a wait
// for input ends even when the signal came just before it began; -1 if there is none.
int StopWaker();

#endif  // CSVDB_SHELL_SIGNALS_H_
