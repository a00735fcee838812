#include "storage/names/taken_name.h"

namespace {

// Looks at a taken name before a link to nothing is taken for what it is.
constexpr int kLooks = 3;

}  // namespace

Taken LookAtTaken(const os::Descriptor& folder, const std::string& name, os::Kind wanted) {
  for (int look = 0; look < kLooks; ++look) {
    os::Kind entry;
    if (!os::EntryKindAt(folder, name, &entry).ok()) return Taken::kByOtherKind;
    if (entry == os::Kind::kMissing) return Taken::kFreed;
    if (entry == wanted) return Taken::kByWantedKind;
    if (entry != os::Kind::kLink && entry != os::Kind::kOther) return Taken::kByOtherKind;
    // A link counts as what it leads to, and so is a FIFO, a device or a socket looked at again;
    // one that leads nowhere may be an entry that went between the two looks, so the entry is
    // looked at again.
    os::Kind kind;
    if (!os::KindAt(folder, name, &kind, nullptr).ok()) return Taken::kByOtherKind;
    if (kind == wanted) return Taken::kByWantedKind;
    if (kind != os::Kind::kMissing) return Taken::kByOtherKind;
  }
  return Taken::kByOtherKind;
}
