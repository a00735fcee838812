#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "storage/os/calls.h"
#include "storage/os/files.h"
#include "tests/test_support/scoped.h"

namespace {

// What the stand-ins below answer, as the kernel does: ERANGE where the bytes do not fit the
// buffer given; and the capacity of every call made.
std::string answer;
std::vector<size_t> capacities;

ssize_t Answer(void* buffer, size_t capacity) {
  capacities.push_back(capacity);
  if (answer.size() > capacity) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(buffer, answer.data(), answer.size());
  return static_cast<ssize_t>(answer.size());
}

ssize_t AnswerList(int, char* names, size_t capacity) { return Answer(names, capacity); }

ssize_t AnswerValue(int, const char*, void* value, size_t capacity) {
  return Answer(value, capacity);
}

// Names that take `bytes` bytes in a listing, each with its NUL, told apart by their number.
std::vector<std::string> NamesOf(size_t bytes) {
  std::vector<std::string> names;
  for (size_t left = bytes; left > 0;) {
    size_t length = std::min<size_t>(left, 200) - 1;
    std::string name = "user." + std::to_string(names.size());
    name.resize(length, 'n');
    names.push_back(name);
    left -= length + 1;
  }
  return names;
}

std::string ListOf(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  return list;
}

class AttributeBytesTest : public testing::Test {
 protected:
  void SetUp() override { capacities.clear(); }

  test_support::StandIn<decltype(os::calls.flistxattr)> answer_list_{&os::SystemCalls::flistxattr,
                                                                     AnswerList};
  test_support::StandIn<decltype(os::calls.fgetxattr)> answer_value_{&os::SystemCalls::fgetxattr,
                                                                     AnswerValue};
};

// The first try is short, as the kernel allocates what it is asked for at every call; the
// longest the kernel gives is asked for only where the answer did not fit, and what comes back
// is the same either way.
struct Sized {
  size_t bytes;
  std::vector<size_t> capacities;
};
const Sized kSizes[] = {
    {0, {4096}},
    {1, {4096}},
    {4095, {4096}},
    {4096, {4096}},
    {4097, {4096, 65536}},
    {20000, {4096, 65536}},
    {65536, {4096, 65536}},
};

TEST_F(AttributeBytesTest, AListTooLongForTheFirstTryIsAskedForAgainWhole) {
  for (const Sized& size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.bytes << " bytes");
    capacities.clear();
    std::vector<std::string> wanted = NamesOf(size.bytes);
    answer = ListOf(wanted);
    ASSERT_EQ(answer.size(), size.bytes);
    std::vector<std::string> names = {"left from before"};
    ASSERT_TRUE(os::ListAttributes(3, &names).ok());
    EXPECT_EQ(names, wanted);
    EXPECT_EQ(capacities, size.capacities);
  }
}

TEST_F(AttributeBytesTest, AValueTooLongForTheFirstTryIsAskedForAgainWhole) {
  for (const Sized& size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.bytes << " bytes");
    capacities.clear();
    answer = std::string(size.bytes, 'v');
    if (size.bytes > 0) answer.back() = '\0';
    std::string value = "left from before";
    bool present = false;
    ASSERT_TRUE(os::GetAttribute(3, "user.big", &value, &present).ok());
    EXPECT_TRUE(present);
    EXPECT_EQ(value, answer);
    EXPECT_EQ(capacities, size.capacities);
  }
}

// What passes the kernel's limit fails with its answer, and a failure of the first try is no
// reason to ask again.
ssize_t FailList(int, char*, size_t capacity) {
  capacities.push_back(capacity);
  errno = capacity < 65536 ? ERANGE : E2BIG;
  return -1;
}

ssize_t NoValue(int, const char*, void*, size_t capacity) {
  capacities.push_back(capacity);
  errno = ENODATA;
  return -1;
}

ssize_t FailValue(int, const char*, void*, size_t capacity) {
  capacities.push_back(capacity);
  errno = EIO;
  return -1;
}

TEST_F(AttributeBytesTest, AFailureIsTheLastTrysAnswer) {
  test_support::StandIn fail_list(&os::SystemCalls::flistxattr, FailList);
  std::vector<std::string> names;
  os::Status listed = os::ListAttributes(3, &names);
  EXPECT_EQ(listed.description(), std::strerror(E2BIG));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(capacities, (std::vector<size_t>{4096, 65536}));

  capacities.clear();
  test_support::StandIn no_value(&os::SystemCalls::fgetxattr, NoValue);
  std::string value = "left from before";
  bool present = true;
  EXPECT_TRUE(os::GetAttribute(3, "user.none", &value, &present).ok());
  EXPECT_FALSE(present);
  EXPECT_EQ(value, "");
  EXPECT_EQ(capacities, std::vector<size_t>{4096});

  capacities.clear();
  test_support::StandIn fail_value(&os::SystemCalls::fgetxattr, FailValue);
  os::Status got = os::GetAttribute(3, "user.origin", &value, &present);
  EXPECT_EQ(got.description(), std::strerror(EIO));
  EXPECT_FALSE(present);
  EXPECT_EQ(capacities, std::vector<size_t>{4096});
}

// The kernel's own ERANGE, on a file whose attribute list and one value pass the first try:
// in the temporary folder, or on tmpfs where that file system keeps no values this long (ext4
// keeps one block's worth).
TEST(AttributeBytesOnAFileTest, ListAndValueLongerThanTheFirstTryAreReadWhole) {
  const std::string big(5000, 'x');
  const std::vector<std::string> long_names = NamesOf(6000);
  std::optional<test_support::TempFolder> folder;
  int fd = -1;
  for (const std::string& parent : {testing::TempDir(), std::string("/dev/shm/")}) {
    if (::access(parent.c_str(), W_OK) != 0) continue;
    folder.emplace(parent, "attributes");
    fd = ::open(folder->Path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) continue;
    bool kept = ::fsetxattr(fd, "user.big", big.data(), big.size(), 0) == 0;
    for (const std::string& name : long_names) {
      kept = kept && ::fsetxattr(fd, name.c_str(), "v", 1, 0) == 0;
    }
    if (kept) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) GTEST_SKIP() << "no folder here keeps a value of 5000 bytes and 6000 of names";
  std::vector<char> whole(65536);
  ssize_t listed = ::flistxattr(fd, whole.data(), whole.size());
  ASSERT_GT(listed, 4096);
  std::vector<std::string> names;
  EXPECT_TRUE(os::ListAttributes(fd, &names).ok());
  EXPECT_EQ(ListOf(names), std::string(whole.data(), static_cast<size_t>(listed)));
  std::string value;
  bool present = false;
  EXPECT_TRUE(os::GetAttribute(fd, "user.big", &value, &present).ok());
  EXPECT_TRUE(present);
  EXPECT_EQ(value, big);
  ::close(fd);
}

}  // namespace
