#include "storage/table_file/file_access.h"

namespace {

constexpr char kAclName[] = "system.posix_acl_access";

// The ACL's name as the layer takes it, made once: it is too long to be held without an
// allocation, which every ALTER would make twice.
const std::string& AclName() {
  static const std::string name(kAclName);
  return name;
}
// The attribute's header and the entries of the owner, the group and the others: an ACL of
// these alone says what the permission bits say.
constexpr size_t kBaseAclSize = 4 + 3 * 8;
// What fchown leaves as it is, and what is not looked at when it cannot be given.
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);
constexpr gid_t kAnyGroup = static_cast<gid_t>(-1);
constexpr mode_t kSetIdBits = os::kSetUserBit | os::kSetGroupBit;

// What the new file must end up with; its set-ID bits are given only once it is written.
struct Wanted {
  mode_t permissions;
  uid_t owner;
  gid_t group;
  std::string acl;
};

// What the new file has.
struct Seen {
  os::FileInfo info;
  std::string acl;
};

os::Status Look(int fd, Seen* seen) {
  os::Status s = os::Stat(fd, &seen->info);
  if (!s.ok()) return s;
  bool present;
  s = os::GetAttribute(fd, AclName(), &seen->acl, &present);
  // A file system that keeps no ACLs gives a file none.
  return s.IsUnsupported() ? os::Status{} : s;
}

bool Matches(const Seen& seen, const Wanted& wanted) {
  return seen.info.permissions == (wanted.permissions & ~kSetIdBits) &&
         (wanted.owner == kAnyOwner || seen.info.owner == wanted.owner) &&
         (wanted.group == kAnyGroup || seen.info.group == wanted.group) &&
         SameAcl(seen.acl, wanted.acl);
}

// Gives the file the owner and group wanted; where this process may not give the owner it keeps
// the group only, and where not the group either, what would apply to another group goes. A
// set-ID bit goes with the owner or group it names, so as not to run a program as someone else.
os::Status FixOwner(int fd, const Seen& seen, Wanted* wanted) {
  if (seen.info.owner == wanted->owner && seen.info.group == wanted->group) return os::Status{};
  os::Status s = os::SetOwner(fd, wanted->owner, wanted->group);
  if (s.IsNotPermitted() && seen.info.owner != wanted->owner) {
    wanted->owner = kAnyOwner;
    wanted->permissions &= ~os::kSetUserBit;
    if (seen.info.group == wanted->group) return os::Status{};
    s = os::SetOwner(fd, kAnyOwner, wanted->group);
  }
  if (!s.IsNotPermitted()) return s;
  wanted->group = kAnyGroup;
  wanted->permissions &= ~mode_t{os::kGroupBits | os::kSetGroupBit};
  wanted->acl.clear();
  return os::Status{};
}

// Changes what differs from `wanted`, but for its set-ID bits. An ACL sets the permission bits,
// so the bits are given last, whatever they were.
os::Status Fix(int fd, const Seen& seen, Wanted* wanted) {
  os::Status s = FixOwner(fd, seen, wanted);
  if (!s.ok()) return s;
  if (!SameAcl(seen.acl, wanted->acl)) {
    s = wanted->acl.empty() ? os::RemoveAttribute(fd, AclName())
                            : os::SetAttribute(fd, AclName(), wanted->acl);
    if (!s.ok()) return s;
  }
  return os::SetPermissions(fd, wanted->permissions & ~kSetIdBits);
}

}  // namespace

Carry CarryOf(std::string_view name) {
  if (name == kAclName) return Carry::kAcl;
  if (name.starts_with("user.")) return Carry::kAlways;
  if (name.starts_with("security.") || name.starts_with("trusted.")) return Carry::kWherePermitted;
  return Carry::kNever;
}

bool SameAcl(std::string_view a, std::string_view b) {
  auto base = [](std::string_view acl) { return acl.empty() || acl.size() == kBaseAclSize; };
  return a == b || (base(a) && base(b));
}

os::Status ReadAccess(int fd, const os::FileInfo& info, FileAccess* access) {
  *access = FileAccess{info.permissions, info.owner, info.group, {}, {}};
  std::vector<std::string> names;
  os::Status s = os::ListAttributes(fd, &names);
  if (s.IsUnsupported()) return os::Status{};
  if (!s.ok()) return s;
  for (std::string& name : names) {
    Carry carry = CarryOf(name);
    if (carry != Carry::kAcl && carry != Carry::kNever) {
      access->attributes.push_back(std::move(name));
    }
  }
  // Asked for by name, since a file system may leave it out of the list (MooseFS does).
  bool present;
  s = os::GetAttribute(fd, AclName(), &access->acl, &present);
  return s.IsUnsupported() ? os::Status{} : s;
}

mode_t FirstPermissions(const FileAccess& access) { return access.permissions & ~kSetIdBits; }

os::Status KeepAccess(int fd, const FileAccess& access, mode_t* last) {
  Wanted wanted{access.permissions, access.owner, access.group, access.acl};
  Seen seen;
  os::Status s = Look(fd, &seen);
  if (s.ok() && !Matches(seen, wanted)) {
    s = Fix(fd, seen, &wanted);
    if (s.ok()) s = Look(fd, &seen);
    if (s.ok() && !Matches(seen, wanted)) s = os::NotKept();
  }
  *last = wanted.permissions;
  return s;
}

os::Status KeepSetIdBits(int fd, mode_t last) {
  if ((last & kSetIdBits) == 0) return os::Status{};
  os::Status s = os::SetPermissions(fd, last);
  os::FileInfo info;
  if (s.ok()) s = os::Stat(fd, &info);
  if (s.ok() && info.permissions != last) s = os::NotKept();
  return s;
}

os::Status CopyAttributes(int from, int to, const FileAccess& access) {
  std::string value;
  for (const std::string& name : access.attributes) {
    bool present;
    os::Status s = os::GetAttribute(from, name, &value, &present);
    if (!s.ok()) return s;
    if (!present) continue;
    s = os::SetAttribute(to, name, value);
    bool optional = CarryOf(name) == Carry::kWherePermitted;
    if (optional && (s.IsForbidden() || s.IsUnsupported())) continue;
    if (!s.ok()) return s;
  }
  return os::Status{};
}
