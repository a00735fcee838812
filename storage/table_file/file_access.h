// Keeping who may do what with a table file when ALTER puts a new file in its place: the new file
// gets the old one's permission bits, owner, group, access ACL and extended attributes, as read
// from the old file, and what the new file really has is looked at rather than foreseen, since a
// set-group-ID folder, a default ACL or the file system itself may have given it something else.
#ifndef CSVDB_STORAGE_TABLE_FILE_FILE_ACCESS_H_
#define CSVDB_STORAGE_TABLE_FILE_FILE_ACCESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "storage/os/files.h"

// What a file lets whom do, as read from it.
struct FileAccess {
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::string acl;                      // the access ACL as its attribute holds it; "" for none
  std::vector<std::string> attributes;  // the other extended attributes to copy, by name
};

// How an extended attribute of a table file is carried over to the file that replaces it.
enum class Carry {
  kAcl,             // the access ACL, kept with the permission bits and checked
  kAlways,          // copied, or the statement fails
  kWherePermitted,  // copied where this process may set it
  kNever,           // left behind: it belongs to the file system, not to the table
};

// Returns how the attribute `name` is carried over.
Carry CarryOf(std::string_view name);

// Tells whether two access ACLs, as their attribute holds them ("" for none), give the same
// access: the same bytes, or none beyond what the permission bits say.
bool SameAcl(std::string_view a, std::string_view b);

// Reads the access of the open file `fd`, which `info` describes. Fails with the system's reason
// when its attributes cannot be listed or its ACL not read; on a file system without extended
// attributes there are none to copy.
os::Status ReadAccess(int fd, const os::FileInfo& info, FileAccess* access);

// Returns the permission bits to create the new file with: the old file's, less the set-ID bits
// that a write or a change of owner would clear, which KeepSetIdBits gives once it is written.
mode_t FirstPermissions(const FileAccess& access);

// Gives the new, still empty file `fd` the permission bits less the set-ID bits, owner, group and
// ACL of `access`, then looks at what it has: fails with NotKept when the file did not keep them.
// The owner is kept where this process may give it (root), the group where it may; where the
// group cannot be kept, neither are its permission bits, its set-group-ID bit nor the ACL, whose
// entries would apply to another group, and where the owner cannot, its set-user-ID bit goes.
// Puts the permission bits for KeepSetIdBits in `*last`.
os::Status KeepAccess(int fd, const FileAccess& access, mode_t* last);

// Gives the written file `fd`, whose attributes are copied, the permission bits `last` that
// KeepAccess gave, where they hold set-ID bits (no call otherwise), then looks: fails with
// NotKept when the file did not keep them.
os::Status KeepSetIdBits(int fd, mode_t last);

// Copies the attributes that `access` names from the old file `from` to the new file `to`. Made
// once the content is written, since a write takes file capabilities away.
os::Status CopyAttributes(int from, int to, const FileAccess& access);

#endif  // CSVDB_STORAGE_TABLE_FILE_FILE_ACCESS_H_
