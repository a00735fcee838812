// A request that csvdb stop, made by a signal handler and seen by the shell's reading of lines and
// by every wait of a statement, so that a lock wait ends at its next try instead of running out
// its time first.
#ifndef CSVDB_STORAGE_OS_STOP_REQUEST_H_
#define CSVDB_STORAGE_OS_STOP_REQUEST_H_

namespace os {

// Notes that `signal` asked csvdb to stop. Safe in a signal handler.
void RequestStop(int signal);

// Returns the signal that asked csvdb to stop, or 0.
int StopRequest();

// Tells whether a signal asked csvdb to stop. Safe in a signal handler.
bool StopRequested();

}  // namespace os

#endif  // CSVDB_STORAGE_OS_STOP_REQUEST_H_
