// What a unit test borrows from the process and must give back however it ends, a failed ASSERT
// included: a temporary folder, the current folder, and an entry of the OS layer's call table.
#ifndef CSVDB_TESTS_TEST_SUPPORT_SCOPED_H_
#define CSVDB_TESTS_TEST_SUPPORT_SCOPED_H_

#include <string>
#include <string_view>
#include <type_traits>

#include "storage/os/calls.h"

namespace test_support {

// A fresh folder under the test's temporary folder (or under `parent`), removed with all it holds
// when it goes. A folder that cannot be made throws, failing the test before it touches a path.
class TempFolder {
 public:
  explicit TempFolder(std::string_view stem);
  TempFolder(const std::string& parent, std::string_view stem);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // The path of `name` inside the folder.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// The process's current folder changed to `folder`, and changed back when it goes. A folder that
// cannot be entered throws, leaving the current folder as it was.
class InFolder {
 public:
  explicit InFolder(const std::string& folder);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  int before_ = -1;
};

// One entry of os::calls replaced by `stand_in`, and the entry found there put back when it goes
// (the system's own call unless another stand-in is in force around this one).
template <typename Call>
class StandIn {
 public:
  StandIn(Call os::SystemCalls::*entry, std::type_identity_t<Call> stand_in)
      : entry_(entry), found_(os::calls.*entry) {
    os::calls.*entry_ = stand_in;
  }
  ~StandIn() { os::calls.*entry_ = found_; }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  Call os::SystemCalls::*entry_;
  Call found_;
};

}  // namespace test_support

#endif  // CSVDB_TESTS_TEST_SUPPORT_SCOPED_H_
