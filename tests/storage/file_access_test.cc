#include "storage/file_access.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
