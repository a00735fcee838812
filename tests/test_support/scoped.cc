/*
 * Ties a temporary folder and the process's current folder to the lifetimes of objects. A
 * constructor that fails throws with errno's text, while a destructor records a test failure and
 * lets the test go on.
 */
#include "tests/test_support/scoped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace test_support {

namespace {

// Reads errno, so it must run before another call can change it.
std::runtime_error Failed(const char* call, const std::string& path) {
  return std::runtime_error(std::string(call) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

TempFolder::TempFolder(std::string_view stem) : TempFolder(testing::TempDir(), stem) {}

TempFolder::TempFolder(const std::string& parent, std::string_view stem) {
  path_ = parent;
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_.append(stem).append("_XXXXXX");
  // mkdtemp replaces the six X's inside path_ itself, so path_ then names the folder made.
  if (::mkdtemp(path_.data()) == nullptr) throw Failed("mkdtemp", path_);
}

TempFolder::~TempFolder() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  EXPECT_FALSE(error) << "removing " << path_ << ": " << error.message();
}

std::string TempFolder::Path(std::string_view name) const {
  std::string path = path_;
  return path.append("/").append(name);
}

InFolder::InFolder(const std::string& folder) {
  before_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (before_ < 0) throw Failed("open", ".");
  if (::chdir(folder.c_str()) != 0) {
    // Built before the close, which may change errno. The close is needed here because a
    // constructor that throws gets no destructor call.
    std::runtime_error failed = Failed("chdir", folder);
    ::close(before_);
    throw failed;
  }
}

InFolder::~InFolder() {
  EXPECT_EQ(::fchdir(before_), 0) << "going back to the folder before: " << std::strerror(errno);
  EXPECT_EQ(::close(before_), 0) << std::strerror(errno);
}

}  // namespace test_support
