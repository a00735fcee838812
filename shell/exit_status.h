// Every exit status of csvdb. A signal that asked csvdb to stop ends it as that signal would.
#ifndef CSVDB_SHELL_EXIT_STATUS_H_
#define CSVDB_SHELL_EXIT_STATUS_H_

enum ExitStatus : int {
  // The input ran out or ended with ".EXIT"; also the line for wrong command-line arguments.
  kExitSuccess = 0,
  // The script file cannot be opened or read, standard input cannot be read, the start folder
  // cannot be found, memory ran out, standard output cannot be written, or a standard descriptor
  // was closed at start and /dev/null could not be opened in its place.
  kExitFailure = 1,
};

#endif  // CSVDB_SHELL_EXIT_STATUS_H_
