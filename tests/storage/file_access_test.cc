#include "storage/table_file/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include "storage/os/calls.h"
#include "storage/os/streams.h"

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

// An empty file that is removed when it goes, and the layer's calls put back.
class KeepAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "file_access_XXXXXX";
    fd_ = ::mkstemp(path_.data());
    ASSERT_GE(fd_, 0) << path_;
    struct stat info;
    ASSERT_EQ(::fstat(fd_, &info), 0);
    owner_ = info.st_uid;
    group_ = info.st_gid;
  }
  void TearDown() override {
    os::calls = os::kSystemCalls;
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  mode_t Permissions() const {
    struct stat info;
    return ::fstat(fd_, &info) == 0 ? info.st_mode & 07777 : 0;
  }

  std::string path_;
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
  os::calls.fchown = RefusedOwner;
  os::calls.write = ClearsSetIdBits;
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

TEST_F(KeepAccessTest, SetIdBitsThatTheFileSystemDropsAreNotKept) {
  os::calls.fchmod = DropsSetIdBits;
  EXPECT_TRUE(KeepSetIdBits(fd_, 0644).ok());
  for (mode_t last : {mode_t{04644}, mode_t{02674}}) {
    EXPECT_TRUE(KeepSetIdBits(fd_, last).IsNotKept()) << std::oct << last;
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
  os::calls.flistxattr = ListsNoAcl;
  FileAccess access;
  ASSERT_TRUE(ReadAccess(fd_, info, &access).ok());
  EXPECT_EQ(access.acl, acl);
}

}  // namespace
