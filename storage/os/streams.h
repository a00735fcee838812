// Input, output and wake: the standard descriptors, reads of input that a person or another
// program feeds, writes that wait for a slow reader, and the pipe through which a signal handler
// ends a wait for input.
#ifndef CSVDB_STORAGE_OS_STREAMS_H_
#define CSVDB_STORAGE_OS_STREAMS_H_

#include <cstddef>
#include <string_view>

#include "storage/os/status.h"

namespace disk {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Reads up to `capacity` bytes of input into `buffer`; `*got` is 0 at its end. Waits while a
// non-blocking source has nothing yet, and fails with IsInterrupted when a signal comes first
// or, unless it is -1, `wake` becomes readable.
Status ReadInput(int fd, int wake, char* buffer, size_t capacity, size_t* got);

// Writes all of `bytes`, waiting while a non-blocking descriptor cannot take them yet.
Status WriteAll(int fd, std::string_view bytes);

// Makes a pipe whose ends never block, for a signal handler to wake a wait for input (Wake).
Status MakeWakePipe(int* read_end, int* write_end);

// Makes the read end of a wake pipe readable. Safe in a signal handler: it leaves errno as it
// was.
void Wake(int fd);

}  // namespace disk

#endif  // CSVDB_STORAGE_OS_STREAMS_H_
