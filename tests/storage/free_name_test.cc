#include "storage/table_file/free_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

int renames = 0;
int fstats = 0;
int failing_fstats = 0;

int NoReplaceUnknown(int, const char*, int, const char*, unsigned int) {
  ++renames;
  errno = EINVAL;
  return -1;
}

int CountedFstat(int fd, struct stat* info) {
  ++fstats;
  if (failing_fstats > 0) {
    --failing_fstats;
    errno = EIO;
    return -1;
  }
  return os::kSystemCalls.fstat(fd, info);
}

// Two moves in one process on a file system without RENAME_NOREPLACE; what that file system lacks
// is remembered for the process, so this runs in a child of its own. Returns what went wrong.
std::string TwoMoves(const std::string& folder_path) {
  test_support::StandIn no_replace(&os::SystemCalls::renameat2, NoReplaceUnknown);
  test_support::StandIn look(&os::SystemCalls::fstat, CountedFstat);
  os::Descriptor folder;
  if (!os::OpenFollowedFolderAt(os::WorkingFolder(), folder_path, &folder).ok()) return "no folder";
  for (const char* name : {"a.tmp", "b.tmp"}) {
    int fd = ::open((folder_path + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::close(fd) != 0) return "no file";
  }
  LockBudget budget;
  // Nothing known lacking yet: no look at the folder until the file system is found lacking.
  os::Status s = MoveToFreeName(folder, "a.tmp", "a.csv", &budget);
  if (!s.ok()) return "first move: " + s.description();
  if (fstats != 1) return "first move: " + std::to_string(fstats) + " fstat calls, not 1";
  // Known lacking now: its look at the folder fails the move, which leaves the file as it was.
  failing_fstats = 1;
  s = MoveToFreeName(folder, "b.tmp", "b.csv", &budget);
  if (s.description() != "Input/output error") return "second move: " + s.description();
  if (!std::filesystem::exists(folder_path + "/b.tmp")) return "second move moved";
  s = MoveToFreeName(folder, "b.tmp", "b.csv", &budget);
  if (!s.ok()) return "third move: " + s.description();
  if (renames != 1) return std::to_string(renames) + " renameat2 calls, not 1";
  return "";
}

TEST(MoveToFreeNameTest, WhatAFileSystemLacksIsLookedUpOnlyOnceFoundAndCostsOneCall) {
  test_support::TempFolder folder("free_name");
  EXPECT_EXIT(
      {
        std::string problem = TwoMoves(folder.path());
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        std::_Exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
