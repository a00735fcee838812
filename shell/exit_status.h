// Every exit status of csvdb.
#ifndef CSVDB_SHELL_EXIT_STATUS_H_
#define CSVDB_SHELL_EXIT_STATUS_H_

enum ExitStatus : int {
  kExitSuccess = 0,
  // The script file cannot be opened or read, or the start folder cannot be found.
  kExitFailure = 1,
};

#endif  // CSVDB_SHELL_EXIT_STATUS_H_
