// Runs a statement line in a child process with every call of the operating system's layer
// replaced by a stand-in that records it and fails one chosen call, or ends the process at it as
// a crash would; for tests of what each failure prints and leaves.
#ifndef CSVDB_TESTS_STORAGE_CALL_FAULTS_H_
#define CSVDB_TESTS_STORAGE_CALL_FAULTS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// One call that a run made through the layer's table.
struct Call {
  std::string name;           // as the table names it: "openat", "fsync", ...
  std::vector<long> numbers;  // its integer arguments, in order
  std::string text;           // its first name argument, or ""
  std::string file;           // the path of the descriptor it acts on, or ""
  std::string folder;         // the path of the folder it resolves its name argument in, or ""
  bool folder_sync = false;   // an fsync of a folder
  bool ok = false;            // it succeeded
};

inline constexpr size_t kNoTarget = static_cast<size_t>(-1);

struct Plan {
  size_t target = kNoTarget;  // the index of the call to fail, counting every call of the run
  bool crash = false;         // end the process at the target instead, as SIGKILL would
  std::vector<std::pair<std::string, int>> fixed;  // calls that fail every time, with that error
  int error = 0;  // the error the target fails with; 0 for ErrorFor(its name)
  // The target is made, then answered with the error: a file system that lost the answer sent
  // the request again (MooseFS once a client is back from a cut).
  bool made = false;
  // flock refuses an exclusive lock through a descriptor not open for writing, as NFS does.
  bool nfs_locks = false;
};

struct Outcome {
  bool crashed = false;     // the run ended at its target
  std::string out;          // what it printed on standard output
  std::string err;          // and on standard error
  std::string lost_output;  // why standard output was lost, or ""
  std::vector<Call> calls;  // every call it made, its target included
  std::string died;         // how the child ended, if not as planned
};

// Runs `line` as csvdb runs a line of its input, with `start` as its start folder, the database
// `database` in use there as USE leaves it ("" for none) and the plan `wanted` in force, in a
// child process, so that nothing one run leaves in memory reaches the next. Standard output and
// error are captured, not written.
Outcome RunStatement(const std::string& start, const std::string& database, const std::string& line,
                     const Plan& wanted);

// Returns the error that a failed `call` is given: no space for a write, no access for an open,
// an I/O error for anything else.
int ErrorFor(const std::string& call);

// Tells whether `call` can fail at all (the process's facts cannot).
bool CanFail(const std::string& call);

#endif  // CSVDB_TESTS_STORAGE_CALL_FAULTS_H_
