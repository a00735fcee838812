#include "storage/table_file/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "storage/os/calls.h"
#include "storage/os/streams.h"
#include "tests/test_support/scoped.h"

namespace {

TEST(CarryOfTest, TellsHowEachAttributeGoesOver) {
  const std::pair<std::string, Carry> cases[] = {
      {"system.posix_acl_access", Carry::kAcl},
      {"user.origin", Carry::kAlways},
      {"user.", Carry::kAlways},
      {"security.selinux", Carry::kWherePermitted},
      {"security.capability", Carry::kWherePermitted},
      {"trusted.overlay.origin", Carry::kWherePermitted},
      // A default ACL belongs to folders, and the others of the system name space to the file
      // system.
      {"system.posix_acl_default", Carry::kNever},
      {"system.nfs4_acl", Carry::kNever},
      {"system.posix_acl_access2", Carry::kNever},
      {"userx.origin", Carry::kNever},
      {"", Carry::kNever},
  };
  for (const auto& [name, carry] : cases) EXPECT_EQ(CarryOf(name), carry) << name;
}

// An ACL's attribute: a 4-byte header, then 8 bytes an entry.
std::string Acl(int entries, char perm) {
  std::string acl = std::string("\2\0\0\0", 4);
  for (int i = 0; i < entries; ++i) acl += std::string("\1\0", 2) + perm + std::string(5, '\0');
  return acl;
}

TEST(SameAclTest, AnAclOfTheBaseEntriesIsNone) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {Acl(5, '\6'), Acl(5, '\6'), true},
      // The base entries say what the permission bits say, which are compared apart.
      {"", Acl(3, '\6'), true},
      {Acl(3, '\4'), "", true},
      {Acl(3, '\4'), Acl(3, '\6'), true},
      {"", Acl(5, '\6'), false},
      {Acl(5, '\6'), "", false},
      {Acl(5, '\6'), Acl(5, '\4'), false},
      {Acl(3, '\6'), Acl(5, '\6'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameAcl(c.a, c.b), c.same) << c.a.size() << " and " << c.b.size() << " bytes";
  }
}

// An fchown, refused as it is to any user but root.
int RefusedOwner(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}

// An fchown as a user who may give a file a group of their own but no owner.
int RefusedOwnerOnly(int fd, uid_t owner, gid_t group) {
  if (owner != static_cast<uid_t>(-1)) return RefusedOwner(fd, owner, group);
  return os::kSystemCalls.fchown(fd, owner, group);
}

int FailedFstat(int, struct stat*) {
  errno = EIO;
  return -1;
}

// An fchmod on a file system that drops set-ID bits.
int DropsSetIdBits(int fd, mode_t permissions) {
  return os::kSystemCalls.fchmod(fd, permissions & ~mode_t{06000});
}

// A write by a process that may not keep set-ID bits, which the kernel then clears.
ssize_t ClearsSetIdBits(int fd, const void* bytes, size_t size) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || ::fchmod(fd, info.st_mode & 01777) != 0) return -1;
  return os::kSystemCalls.write(fd, bytes, size);
}

// An empty file that is removed when it goes.
class KeepAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(folder_.Path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd_, 0) << folder_.path();
    struct stat info;
    ASSERT_EQ(::fstat(fd_, &info), 0);
    owner_ = info.st_uid;
    group_ = info.st_gid;
  }
  void TearDown() override { ::close(fd_); }

  mode_t Permissions() const {
    struct stat info;
    return ::fstat(fd_, &info) == 0 ? info.st_mode & 07777 : 0;
  }

  test_support::TempFolder folder_{"file_access"};
  int fd_ = -1;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

TEST_F(KeepAccessTest, SetIdBitsComeOnceWrittenAndGoWithTheOwnerOrGroupNotGiven) {
  struct Case {
    mode_t old;
    bool other_owner;  // the old file's owner is another, whom fchown may not give
    bool other_group;  // and its group
    mode_t first;      // what the new file has before its content
    mode_t last;       // and after
  };
  const Case cases[] = {
      // No set-ID bits: the first bits are the last.
      {0644, false, false, 0644, 0644},
      {0640, true, true, 0600, 0600},
      // Written with a write that clears them, they come after it.
      {04644, false, false, 0644, 04644},
      {02674, false, false, 0674, 02674},
      {06755, false, false, 0755, 06755},
      // Each goes with the owner or group it names where that is not given.
      {06755, true, false, 0755, 02755},
      {06755, false, true, 0705, 04705},
      {06755, true, true, 0705, 0705},
      {02674, false, true, 0604, 0604},
  };
  test_support::StandIn refused_owner(&os::SystemCalls::fchown, RefusedOwner);
  test_support::StandIn clears_set_id_bits(&os::SystemCalls::write, ClearsSetIdBits);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.old << " other owner " << c.other_owner
                                    << ", other group " << c.other_group);
    ASSERT_EQ(::fchmod(fd_, FirstPermissions(FileAccess{c.old, 0, 0, {}, {}})), 0);
    FileAccess access{
        c.old, c.other_owner ? owner_ + 1 : owner_, c.other_group ? group_ + 1 : group_, {}, {}};
    mode_t last = 0;
    ASSERT_TRUE(KeepAccess(fd_, access, &last).ok());
    EXPECT_EQ(Permissions(), c.first);
    ASSERT_TRUE(os::WriteAll(fd_, "a,b\nint,int\n").ok());
    ASSERT_TRUE(KeepSetIdBits(fd_, last).ok());
    EXPECT_EQ(Permissions(), c.last);
  }
}

// Where the owner may not be given but the group may, the group and its bits stay: only the
// set-user-ID bit goes, with the owner it names.
TEST_F(KeepAccessTest, TheGroupStaysWhereOnlyTheOwnerCannotBeGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file a group it is no member of";
  test_support::StandIn refused_owner_only(&os::SystemCalls::fchown, RefusedOwnerOnly);
  test_support::StandIn clears_set_id_bits(&os::SystemCalls::write, ClearsSetIdBits);
  ASSERT_EQ(::fchmod(fd_, 0755), 0);
  FileAccess access{06775, owner_ + 1, group_ + 1, {}, {}};
  mode_t last = 0;
  ASSERT_TRUE(KeepAccess(fd_, access, &last).ok());
  struct stat info;
  ASSERT_EQ(::fstat(fd_, &info), 0);
  EXPECT_EQ(info.st_gid, group_ + 1);
  EXPECT_EQ(info.st_uid, owner_);
  EXPECT_EQ(Permissions(), 0775u);
  ASSERT_TRUE(os::WriteAll(fd_, "a,b\nint,int\n").ok());
  ASSERT_TRUE(KeepSetIdBits(fd_, last).ok());
  EXPECT_EQ(Permissions(), 02775u);
}

TEST_F(KeepAccessTest, SetIdBitsThatTheFileSystemDropsAreNotKept) {
  test_support::StandIn drops_set_id_bits(&os::SystemCalls::fchmod, DropsSetIdBits);
  EXPECT_TRUE(KeepSetIdBits(fd_, 0644).ok());
  for (mode_t last : {mode_t{04644}, mode_t{02674}}) {
    EXPECT_TRUE(KeepSetIdBits(fd_, last) == os::NotKept()) << std::oct << last;
  }
}

// A listing as MooseFS gives it: the ACL left out.
ssize_t ListsNoAcl(int, char*, size_t) { return 0; }

TEST_F(KeepAccessTest, AnAclLeftOutOfTheListingIsRead) {
  // The owner's, user 4321's, the group's, the mask's and the others' entries.
  std::string acl("\2\0\0\0", 4);
  for (auto [tag, perm, id] :
       {std::tuple{1, 6, -1}, {2, 6, 4321}, {4, 4, -1}, {16, 6, -1}, {32, 4, -1}}) {
    for (int byte = 0; byte < 2; ++byte) acl += static_cast<char>(tag >> (8 * byte));
    for (int byte = 0; byte < 2; ++byte) acl += static_cast<char>(perm >> (8 * byte));
    for (int byte = 0; byte < 4; ++byte) acl += static_cast<char>(id >> (8 * byte));
  }
  if (::fsetxattr(fd_, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary folder keeps no ACLs: " << std::strerror(errno);
  }
  os::FileInfo info;
  ASSERT_TRUE(os::Stat(fd_, &info).ok());
  test_support::StandIn lists_no_acl(&os::SystemCalls::flistxattr, ListsNoAcl);
  FileAccess access;
  ASSERT_TRUE(ReadAccess(fd_, info, &access).ok());
  EXPECT_EQ(access.acl, acl);
}

// The extended attributes as stand-ins give them: the names listed, each value, and the error
// that a read or a write of a name fails with; each write made is kept.
std::string listed;
std::map<std::string, std::string> values;
std::map<std::string, int> read_errors;
std::map<std::string, int> write_errors;
std::vector<std::string> written;

ssize_t ListedNames(int, char* names, size_t capacity) {
  if (listed.size() > capacity) return -1;
  std::memcpy(names, listed.data(), listed.size());
  return static_cast<ssize_t>(listed.size());
}

ssize_t ValueOf(int, const char* name, void* value, size_t capacity) {
  int error = read_errors.count(name) != 0 ? read_errors[name] : ENODATA;
  auto found = values.find(name);
  if (found == values.end() || read_errors.count(name) != 0) {
    errno = error;
    return -1;
  }
  size_t size = std::min(capacity, found->second.size());
  std::memcpy(value, found->second.data(), size);
  return static_cast<ssize_t>(size);
}

int SetValue(int, const char* name, const void*, size_t, int) {
  if (write_errors.count(name) != 0) {
    errno = write_errors[name];
    return -1;
  }
  written.emplace_back(name);
  return 0;
}

// Of what a table file lists, its access ACL is read by name and kept apart, and what belongs to
// the file system is left behind; a file system that keeps attributes but no ACLs has none.
TEST_F(KeepAccessTest, ReadAccessNamesWhatGoesOver) {
  struct Case {
    const char* what;
    int acl_error;
    bool ok;
    std::vector<std::string> attributes;
  };
  const Case cases[] = {
      {"an ACL", 0, true, {"user.a", "security.capability", "trusted.t"}},
      {"no ACL", ENODATA, true, {"user.a", "security.capability", "trusted.t"}},
      {"no ACLs on the file system",
       EOPNOTSUPP,
       true,
       {"user.a", "security.capability", "trusted.t"}},
      {"the ACL unreadable", EIO, false, {"user.a", "security.capability", "trusted.t"}},
  };
  os::FileInfo info;
  ASSERT_TRUE(os::Stat(fd_, &info).ok());
  test_support::StandIn listed_names(&os::SystemCalls::flistxattr, ListedNames);
  test_support::StandIn value_of(&os::SystemCalls::fgetxattr, ValueOf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    using namespace std::string_literals;
    listed = "user.a\0system.posix_acl_access\0security.capability\0system.other\0trusted.t\0"s;
    values = {{"system.posix_acl_access", "acl"}};
    read_errors.clear();
    if (c.acl_error != 0) read_errors["system.posix_acl_access"] = c.acl_error;
    FileAccess access;
    os::Status s = ReadAccess(fd_, info, &access);
    EXPECT_EQ(s.ok(), c.ok) << s.description();
    EXPECT_EQ(access.attributes, c.attributes);
    if (c.ok) {
      EXPECT_EQ(access.acl, c.acl_error == 0 ? "acl" : "");
    }
  }
}

// Each attribute named is copied, but one gone before it is read, and one that this process may
// not set where only a privileged one may (security., trusted.: file capabilities, say); any
// other failure fails the copy.
TEST_F(KeepAccessTest, CopyAttributesCopiesWhatMayBeCopied) {
  struct Case {
    const char* what;
    std::map<std::string, int> read_errors;
    std::map<std::string, int> write_errors;
    int error;  // the copy's failure, or 0
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"all copied", {}, {}, 0, {"user.a", "security.capability", "trusted.t", "user.b"}},
      {"one gone meanwhile",
       {{"user.a", ENODATA}},
       {},
       0,
       {"security.capability", "trusted.t", "user.b"}},
      {"privileged ones refused or unsupported",
       {},
       {{"security.capability", EPERM}, {"trusted.t", EOPNOTSUPP}},
       0,
       {"user.a", "user.b"}},
      {"a privileged one failing",
       {},
       {{"trusted.t", EIO}},
       EIO,
       {"user.a", "security.capability"}},
      {"a user one refused",
       {},
       {{"user.b", EPERM}},
       EPERM,
       {"user.a", "security.capability", "trusted.t"}},
      {"a privileged one forbidden to this user",
       {},
       {{"trusted.t", EACCES}},
       0,
       {"user.a", "security.capability", "user.b"}},
      {"a user one unsupported",
       {},
       {{"user.b", EOPNOTSUPP}},
       EOPNOTSUPP,
       {"user.a", "security.capability", "trusted.t"}},
      {"a read failing", {{"security.capability", EIO}}, {}, EIO, {"user.a"}},
  };
  test_support::StandIn value_of(&os::SystemCalls::fgetxattr, ValueOf);
  test_support::StandIn set_value(&os::SystemCalls::fsetxattr, SetValue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileAccess access{
        0644, owner_, group_, "", {"user.a", "security.capability", "trusted.t", "user.b"}};
    values = {{"user.a", "1"}, {"security.capability", "2"}, {"trusted.t", "3"}, {"user.b", "4"}};
    read_errors = c.read_errors;
    write_errors = c.write_errors;
    written.clear();
    os::Status s = CopyAttributes(fd_, fd_, access);
    if (c.error == 0) {
      EXPECT_TRUE(s.ok()) << s.description();
    } else {
      EXPECT_EQ(s.description(), std::strerror(c.error));
    }
    EXPECT_EQ(written, c.written);
  }
}

int fchmods = 0;

int CountedFchmod(int fd, mode_t permissions) {
  ++fchmods;
  return os::kSystemCalls.fchmod(fd, permissions);
}

// A table without set-ID bits makes no call for them, so no look that could fail.
TEST_F(KeepAccessTest, NoSetIdBitsNoCall) {
  test_support::StandIn counted_fchmod(&os::SystemCalls::fchmod, CountedFchmod);
  test_support::StandIn failed_fstat(&os::SystemCalls::fstat, FailedFstat);
  EXPECT_TRUE(KeepSetIdBits(fd_, 0644).ok());
  EXPECT_TRUE(KeepSetIdBits(fd_, 0777).ok());
  EXPECT_EQ(fchmods, 0);
}

// A file that has the owner and group wanted is given them by no call, so that a file system
// that refuses every fchown, even one that changes nothing, leaves the group its bits.
TEST_F(KeepAccessTest, TheOwnerAndGroupAFileHasAreGivenByNoCall) {
  test_support::StandIn refused_owner(&os::SystemCalls::fchown, RefusedOwner);
  ASSERT_EQ(::fchmod(fd_, 0600), 0);
  mode_t last = 0;
  ASSERT_TRUE(KeepAccess(fd_, FileAccess{0674, owner_, group_, {}, {}}, &last).ok());
  EXPECT_EQ(Permissions(), mode_t{0674});
  EXPECT_EQ(last, mode_t{0674});
}

}  // namespace
