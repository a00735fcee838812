// Creating an entry at a name that may be taken: telling what holds it, and creating again when
// another process freed it meanwhile.
#ifndef CSVDB_STORAGE_NAMES_TAKEN_NAME_H_
#define CSVDB_STORAGE_NAMES_TAKEN_NAME_H_

#include <string>

#include "storage/os/files.h"

// What a create that found `name` taken meets when it looks: an entry of the kind it makes
// (`kByWantedKind`: a database folder, a table file), something else or a look that failed
// (`kByOtherKind`), or nothing any more, another process having freed the name meanwhile.
enum class Taken { kByWantedKind, kByOtherKind, kFreed };

// Looks at `name` in `folder`, where an entry of kind `wanted` was to be made.
Taken LookAtTaken(const os::Descriptor& folder, const std::string& name, os::Kind wanted);

// Returns what `create` returns, calling it again (a bounded number of times) while it fails
// with IsAlreadyThere but the name, looked at, was freed meanwhile; else `*taken` tells what
// holds the name. `create` makes an entry of kind `wanted` at `name` in `folder`.
template <typename Create>
os::Status CreateUnlessTaken(const os::Descriptor& folder, const std::string& name, os::Kind wanted,
                             Create create, Taken* taken) {
  // Each new attempt means that another process's drop freed the name just taken.
  constexpr int kCreateAttempts = 10;
  os::Status s;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    s = create();
    if (!s.IsAlreadyThere()) return s;
    *taken = LookAtTaken(folder, name, wanted);
    if (*taken != Taken::kFreed) return s;
  }
  return s;
}

#endif  // CSVDB_STORAGE_NAMES_TAKEN_NAME_H_
