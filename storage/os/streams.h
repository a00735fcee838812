// Input, output and wake: the standard descriptors, reads of input that a person or another
// program feeds, writes that wait for a slow reader, and the pipe through which a signal handler
// ends a wait for input.
#ifndef CSVDB_STORAGE_OS_STREAMS_H_
#define CSVDB_STORAGE_OS_STREAMS_H_

#include <cstddef>
#include <string_view>

#include "storage/os/status.h"

namespace os {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Reads up to `capacity` bytes of input into `buffer`; `*got` is 0 at its end. Waits while a
// non-blocking source has nothing yet, and fails with IsInterrupted when a signal comes first
// or, unless it is -1, `wake` becomes readable.
Status ReadInput(int fd, int wake, char* buffer, size_t capacity, size_t* got);

// Writes all of `bytes`, waiting while a non-blocking descriptor cannot take them yet.
Status WriteAll(int fd, std::string_view bytes);

// Tells whether a stop signal has come; safe to ask at any time, as a signal handler sets it.
using StopAsked = bool (*)();

// As WriteAll, for output that another program reads, which may stop reading. Once `stop_asked()`
// is true no write waits for that reader: what the descriptor takes at once is written, and where
// it would wait the call fails with IsInterrupted. A wait already under way ends so when `wake`
// (unless -1) becomes readable, and so does a blocking write that a stop signal interrupts; a
// stop that comes in the instant between the last look and a blocking write waits for the
// reader. An interruption with no stop asked is retried.
Status WriteOutput(int fd, std::string_view bytes, StopAsked stop_asked, int wake);

// Opens /dev/null on each of the standard descriptors that is closed, standard input for writing
// only and the other two for reading only: reading or writing there fails as on a closed
// descriptor, and no file opened later takes a standard number. Fails if /dev/null cannot be
// opened.
Status FillClosedStandardDescriptors();

// Makes a pipe whose ends never block, for a signal handler to wake a wait for input (Wake).
Status MakeWakePipe(int* read_end, int* write_end);

// Makes the read end of a wake pipe readable. Safe in a signal handler: it leaves errno as it
// was.
void Wake(int fd);

}  // namespace os

#endif  // CSVDB_STORAGE_OS_STREAMS_H_
