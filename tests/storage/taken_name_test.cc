#include "storage/names/taken_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// Which look fails: the first, at the entry itself, or the second, through a link.
int failing_look = 0;
int looks = 0;

int FailingLook(int folder, const char* name, struct stat* info, int flags) {
  if (++looks == failing_look) {
    errno = EIO;
    return -1;
  }
  return os::kSystemCalls.fstatat(folder, name, info, flags);
}

// What a create that found a name taken meets there: an entry of its own kind, directly or
// through a link, something else, or nothing; a look that fails tells nothing, so the name is
// taken by something else.
TEST(LookAtTakenTest, TellsWhatHoldsTheName) {
  test_support::TempFolder temp("taken");
  const std::string& path = temp.path();
  for (const char* folder : {"/folder", "/folder.csv"}) {
    ASSERT_EQ(::mkdir((path + folder).c_str(), 0755), 0);
  }
  int fd = ::open((path + "/t.csv").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);
  for (auto [link, target] :
       {std::pair{"/to_file", "t.csv"}, {"/to_folder", "folder"}, {"/to_nothing", "nowhere"}}) {
    ASSERT_EQ(::symlink(target, (path + link).c_str()), 0);
  }
  os::Descriptor folder;
  ASSERT_TRUE(os::OpenFollowedFolderAt(os::WorkingFolder(), path, &folder).ok());
  struct Case {
    std::string name;
    os::Kind wanted;
    int failing_look;
    Taken taken;
  };
  const Case cases[] = {
      {"missing", os::Kind::kRegular, 0, Taken::kFreed},
      {"t.csv", os::Kind::kRegular, 0, Taken::kByWantedKind},
      {"folder", os::Kind::kFolder, 0, Taken::kByWantedKind},
      {"folder.csv", os::Kind::kRegular, 0, Taken::kByOtherKind},
      {"t.csv", os::Kind::kFolder, 0, Taken::kByOtherKind},
      {"to_file", os::Kind::kRegular, 0, Taken::kByWantedKind},
      {"to_folder", os::Kind::kFolder, 0, Taken::kByWantedKind},
      {"to_folder", os::Kind::kRegular, 0, Taken::kByOtherKind},
      {"to_nothing", os::Kind::kRegular, 0, Taken::kByOtherKind},
      {"t.csv", os::Kind::kRegular, 1, Taken::kByOtherKind},
      {"missing", os::Kind::kRegular, 1, Taken::kByOtherKind},
      {"to_file", os::Kind::kRegular, 2, Taken::kByOtherKind},
  };
  test_support::StandIn look(&os::SystemCalls::fstatat, FailingLook);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", look " << c.failing_look << " failing");
    looks = 0;
    failing_look = c.failing_look;
    EXPECT_EQ(LookAtTaken(folder, c.name, c.wanted), c.taken);
  }
  // A link to nothing is looked at three times, each at the entry and through the link, before
  // it is taken for what it is.
  looks = 0;
  failing_look = 0;
  EXPECT_EQ(LookAtTaken(folder, "to_nothing", os::Kind::kRegular), Taken::kByOtherKind);
  EXPECT_EQ(looks, 6);
}

}  // namespace
