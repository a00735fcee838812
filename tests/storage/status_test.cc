#include "storage/os/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "storage/os/error.h"

namespace {

using Predicate = bool (os::Status::*)() const;

struct Named {
  const char* name;
  Predicate predicate;
};

constexpr Named kPredicates[] = {
    {"missing", &os::Status::IsMissing},
    {"stale", &os::Status::IsStale},
    {"already-there", &os::Status::IsAlreadyThere},
    {"not-empty", &os::Status::IsNotEmpty},
    {"folder", &os::Status::IsFolder},
    {"name-too-long", &os::Status::IsNameTooLong},
    {"locked", &os::Status::IsLocked},
    {"interrupted", &os::Status::IsInterrupted},
    {"unsupported", &os::Status::IsUnsupported},
    {"not-permitted", &os::Status::IsNotPermitted},
    {"forbidden", &os::Status::IsForbidden},
    {"needs-writable", &os::Status::NeedsWritable},
    {"unopenable", &os::Status::IsUnopenable},
    {"unreadable", &os::Status::IsUnreadable},
    {"read-only", &os::Status::IsReadOnly},
    {"no-space", &os::Status::IsNoSpace},
};

// The names of the predicates that answer true for `s`, in the order above.
std::string TrueOf(const os::Status& s) {
  std::string names;
  for (const Named& each : kPredicates) {
    if (!(s.*each.predicate)()) continue;
    if (!names.empty()) names.push_back(' ');
    names.append(each.name);
  }
  return names;
}

// What each error number means to csvdb: the callers tell a missing name from a stale handle,
// a folder that still holds entries (EEXIST too, as POSIX lets rmdir answer) from a name taken,
// and a refusal to everyone from one to this process, by these predicates alone.
TEST(StatusTest, EachErrorNumberAnswersItsPredicates) {
  struct Case {
    int code;
    const char* predicates;
  };
  const Case cases[] = {
      {ESTALE, "missing stale"},
      {ENOENT, "missing unopenable"},
      {ENOTDIR, "missing"},
      {EEXIST, "already-there not-empty"},
      {ENOTEMPTY, "not-empty"},
      {EISDIR, "folder"},
      {ENAMETOOLONG, "name-too-long"},
      {EWOULDBLOCK, "locked"},
      {EINTR, "interrupted"},
      {EINVAL, "unsupported"},
      {ENOSYS, "unsupported"},
      {EOPNOTSUPP, "unsupported"},
      {EPERM, "not-permitted forbidden unreadable"},
      {EACCES, "forbidden unreadable"},
      {ELOOP, "unopenable unreadable"},
      {ENXIO, "unopenable unreadable"},
      {ENODEV, "unreadable"},
      {EROFS, "read-only"},
      {ENOSPC, "no-space"},
      {EDQUOT, "no-space"},
      {EBADF, "needs-writable"},
      {EIO, ""},
      {EMFILE, ""},
      {os::kChangedCode, ""},
      {os::kNotKeptCode, ""},
      {os::kUnevenCode, ""},
      {os::kNotAFileCode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    os::Status s = os::FromCode(c.code);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(TrueOf(s), c.predicates);
  }
  EXPECT_TRUE(os::FromCode(0).ok());
  EXPECT_EQ(TrueOf(os::FromCode(0)), "");
}

// A lock file's failure and a failure after the change answer no predicate of the call's own,
// and keep its words; only the lock file's tells where it stood in the way.
TEST(StatusTest, AFailureRecastKeepsOnlyItsWords) {
  for (int code : {ESTALE, ENOENT, EWOULDBLOCK, EACCES, EPERM, EIO}) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    os::Status s = os::FromCode(code);
    EXPECT_EQ(s.where(), os::Where::kCall);
    struct Recast {
      os::Status status;
      os::Where where;
    };
    const Recast recasts[] = {
        {s.WordsOnlyAt(os::Where::kDatabaseLock), os::Where::kDatabaseLock},
        {s.WordsOnlyAt(os::Where::kNamesLock), os::Where::kNamesLock},
        {s.WordsOnly(), os::Where::kCall},
    };
    for (const Recast& recast : recasts) {
      EXPECT_EQ(TrueOf(recast.status), "");
      EXPECT_EQ(recast.status.where(), recast.where);
      EXPECT_FALSE(recast.status.ok());
      EXPECT_EQ(recast.status.description(), s.description());
    }
  }
}

// csvdb's own failures are told apart from each other and from the error numbers by ==.
TEST(StatusTest, CsvdbsOwnFailuresAreToldByTheirMaker) {
  const os::Status own[] = {os::Changed(), os::NotKept(), os::Uneven(), os::InvalidArgument()};
  for (size_t i = 0; i < std::size(own); ++i) {
    SCOPED_TRACE(testing::Message() << "failure " << i);
    for (size_t j = 0; j < std::size(own); ++j) EXPECT_EQ(own[i] == own[j], i == j);
    EXPECT_FALSE(own[i] == os::FromCode(EINVAL));
    EXPECT_FALSE(own[i] == os::FromCode(EOPNOTSUPP));
    EXPECT_FALSE(own[i] == os::Status{});
  }
}

// The lines give the system's words, and for csvdb's own failures those of the nearest error.
TEST(StatusTest, EachOutcomeHasTheSystemsWords) {
  struct Case {
    os::Status status;
    std::string words;
  };
  const Case cases[] = {
      {os::Status{}, "Success"},
      {os::FromCode(EIO), std::strerror(EIO)},
      {os::FromCode(ESTALE), std::strerror(ESTALE)},
      {os::InvalidArgument(), std::strerror(EINVAL)},
      {os::NotKept(), std::strerror(EOPNOTSUPP)},
      {os::Missing(), std::strerror(ENOENT)},
      {os::Locked(), std::strerror(EWOULDBLOCK)},
      {os::Interrupted(), std::strerror(EINTR)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.description(), c.words);
}

// The failures csvdb states itself answer their own predicates, as the error numbers they stand
// for do, and give that number's words; the two of its own that no number stands for differ.
TEST(StatusTest, CsvdbsOwnFailuresAnswerAsTheirErrorNumbers) {
  struct Case {
    const char* what;
    os::Status status;
    const char* predicates;
    int words;  // the error number whose words it gives, or 0
  };
  const Case cases[] = {
      {"missing", os::Missing(), "missing unopenable", ENOENT},
      {"already there", os::AlreadyThere(), "already-there not-empty", EEXIST},
      {"folder", os::FolderError(), "folder", EISDIR},
      {"not a file", os::InvalidArgument(), "", EINVAL},
      {"locked", os::Locked(), "locked", EWOULDBLOCK},
      {"interrupted", os::Interrupted(), "interrupted", EINTR},
      {"read-only", os::ReadOnly(), "read-only", EROFS},
      // Told apart by what they are, not by a predicate.
      {"not kept", os::NotKept(), "", EOPNOTSUPP},
      {"changed", os::Changed(), "", 0},
      {"uneven", os::Uneven(), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(TrueOf(c.status), c.predicates);
    if (c.words != 0) {
      EXPECT_EQ(c.status.description(), std::strerror(c.words));
    }
  }
  EXPECT_NE(os::Changed().description(), os::Uneven().description());
}

}  // namespace
