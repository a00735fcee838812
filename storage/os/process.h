// The process itself: facts about it that do not change while csvdb runs, and its signals.
#ifndef CSVDB_STORAGE_OS_PROCESS_H_
#define CSVDB_STORAGE_OS_PROCESS_H_

#include <sys/types.h>

#include <chrono>

#include "storage/os/status.h"

namespace os {

// The signals csvdb names, by their numbers on Linux.
inline constexpr int kHangUpSignal = 1;
inline constexpr int kInterruptSignal = 2;
inline constexpr int kTerminateSignal = 15;
inline constexpr int kFileTooLargeSignal = 25;

// Returns the process's ID.
pid_t ProcessId();

// Returns the user the process acts as, who owns what it makes.
uid_t EffectiveUser();

// Sleeps for `span`, or less where a signal comes first: the caller looks again either way.
void Pause(std::chrono::nanoseconds span);

// Sets `*ignored` to whether `signal` is ignored now, as it may be from the start (nohup).
Status IsIgnored(int signal, bool* ignored);

// Makes `signal` call `handler`, which may use only calls safe in a handler. No call is
// restarted after it, so a wait for input ends at once, and no other signal is held off.
Status Catch(int signal, void (*handler)(int));

// Makes `signal` ignored.
Status Ignore(int signal);

// Ends the process as `signal` ends a program that does not handle it.
[[noreturn]] void EndBySignal(int signal);

}  // namespace os

#endif  // CSVDB_STORAGE_OS_PROCESS_H_
