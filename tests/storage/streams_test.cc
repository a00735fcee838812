#include "storage/os/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// An answer that a stand-in gives in place of the system's: a failure with `error`, or with
// error 0 the system's own call, made for at most `size` bytes (a short write).
struct Answer {
  int error = 0;
  size_t size = static_cast<size_t>(-1);
};

constexpr Answer kMade{};
constexpr Answer Failed(int error) { return {error}; }

// The answers still to give, each call taking the first of its own; once they are spent, the
// system answers. Each poll's events on its first descriptor are kept.
std::deque<Answer> reads;
std::deque<Answer> writes;
std::deque<Answer> polls;
std::vector<short> polled;

// Takes the next answer of `answers` into `*answer`; false once they are spent.
bool Next(std::deque<Answer>* answers, Answer* answer) {
  if (answers->empty()) return false;
  *answer = answers->front();
  answers->pop_front();
  if (answer->error != 0) errno = answer->error;
  return true;
}

ssize_t ScriptedRead(int fd, void* buffer, size_t capacity) {
  Answer answer;
  if (Next(&reads, &answer) && answer.error != 0) return -1;
  return os::kSystemCalls.read(fd, buffer, std::min(capacity, answer.size));
}

ssize_t ScriptedWrite(int fd, const void* bytes, size_t size) {
  Answer answer;
  if (Next(&writes, &answer) && answer.error != 0) return -1;
  return os::kSystemCalls.write(fd, bytes, std::min(size, answer.size));
}

int ScriptedPoll(struct pollfd* fds, nfds_t count, int timeout) {
  polled.push_back(fds[0].events);
  Answer answer;
  if (Next(&polls, &answer) && answer.error != 0) return -1;
  return os::kSystemCalls.poll(fds, count, timeout);
}

// A pipe, its ends closed when it goes, and read, write and poll answering as each test scripts.
class StreamsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(ends_, O_NONBLOCK | O_CLOEXEC), 0);
    reads.clear();
    writes.clear();
    polls.clear();
    polled.clear();
  }
  void TearDown() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // What the pipe holds now.
  std::string Held() const {
    std::string held;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(ends_[0], buffer, sizeof buffer)) > 0) {
      held.append(buffer, static_cast<size_t>(got));
    }
    return held;
  }

  int ends_[2] = {-1, -1};
  test_support::StandIn<decltype(os::calls.read)> read_{&os::SystemCalls::read, ScriptedRead};
  test_support::StandIn<decltype(os::calls.write)> write_{&os::SystemCalls::write, ScriptedWrite};
  test_support::StandIn<decltype(os::calls.poll)> poll_{&os::SystemCalls::poll, ScriptedPoll};
};

struct Case {
  const char* what;
  std::deque<Answer> calls;   // the answers of the call that moves the bytes
  std::deque<Answer> waits;   // and of poll
  int error;                  // the failure the function ends with, or 0
  std::vector<short> waited;  // the events that each poll waited for
};

// A write that the descriptor cannot take yet waits until it can, and one that a signal
// interrupts is made again; every byte is written once, in order, or the failure is the call's.
TEST_F(StreamsTest, WriteAllWaitsUntilEveryByteIsTaken) {
  const std::string text = "a,b\nint,int\n";
  const Case cases[] = {
      {"taken at once", {}, {}, 0, {}},
      {"taken in pieces", {{0, 3}, {0, 1}}, {}, 0, {}},
      {"interrupted, then taken", {Failed(EINTR)}, {}, 0, {}},
      {"not taken yet, then taken", {Failed(EAGAIN)}, {kMade}, 0, {POLLOUT}},
      {"the wait interrupted, then taken",
       {Failed(EAGAIN), Failed(EAGAIN)},
       {Failed(EINTR), kMade},
       0,
       {POLLOUT, POLLOUT}},
      {"the wait failing", {Failed(EAGAIN)}, {Failed(EIO)}, EIO, {POLLOUT}},
      {"the write failing", {{0, 2}, Failed(ENOSPC)}, {}, ENOSPC, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writes = c.calls;
    polls = c.waits;
    polled.clear();
    os::Status s = os::WriteAll(ends_[1], text);
    std::string held = Held();
    if (c.error == 0) {
      EXPECT_TRUE(s.ok()) << s.description();
      EXPECT_EQ(held, text);
    } else {
      EXPECT_EQ(s.description(), std::strerror(c.error));
      EXPECT_EQ(held, text.substr(0, held.size()));
    }
    EXPECT_EQ(polled, c.waited);
    EXPECT_TRUE(writes.empty() && polls.empty());
  }
}

// With no wake pipe a non-blocking input that has nothing yet is waited for in a poll, which a
// signal ends; its failure, and a read's, is the call's.
TEST_F(StreamsTest, ReadInputWithNoWakeWaitsForTheInput) {
  const Case cases[] = {
      {"there at once", {}, {}, 0, {}},
      {"not there yet", {Failed(EAGAIN)}, {kMade}, 0, {POLLIN}},
      {"the wait interrupted", {Failed(EAGAIN)}, {Failed(EINTR)}, EINTR, {POLLIN}},
      {"the wait failing", {Failed(EAGAIN)}, {Failed(EIO)}, EIO, {POLLIN}},
      {"the read failing", {Failed(EIO)}, {}, EIO, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::write(ends_[1], "USE d;\n", 7), 7);
    reads = c.calls;
    polls = c.waits;
    polled.clear();
    char buffer[64];
    size_t got = 0;
    os::Status s = os::ReadInput(ends_[0], -1, buffer, sizeof buffer, &got);
    if (c.error == 0) {
      EXPECT_TRUE(s.ok()) << s.description();
      EXPECT_EQ(std::string(buffer, got), "USE d;\n");
    } else {
      EXPECT_EQ(s.description(), std::strerror(c.error));
      EXPECT_EQ(s.IsInterrupted(), c.error == EINTR);
      (void)Held();
    }
    EXPECT_EQ(polled, c.waited);
    EXPECT_TRUE(reads.empty() && polls.empty());
  }
}

// Beside the wake pipe the input is waited for in a poll of both, before each read: input
// that another reader took meanwhile is waited for again, and the wake pipe readable ends the
// wait.
TEST_F(StreamsTest, ReadInputBesideTheWakePipeWaitsForEither) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  const Case cases[] = {
      {"there at once", {}, {}, 0, {POLLIN}},
      {"taken by another reader meanwhile", {Failed(EAGAIN)}, {}, 0, {POLLIN, POLLIN}},
      {"the wait failing", {}, {Failed(EIO)}, EIO, {POLLIN}},
      {"woken", {}, {}, EINTR, {POLLIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::write(ends_[1], "USE d;\n", 7), 7);
    bool woken = c.error == EINTR;
    if (woken) os::Wake(wake[1]);
    reads = c.calls;
    polls = c.waits;
    polled.clear();
    char buffer[64];
    size_t got = 0;
    os::Status s = os::ReadInput(ends_[0], wake[0], buffer, sizeof buffer, &got);
    if (c.error == 0) {
      EXPECT_TRUE(s.ok()) << s.description();
      EXPECT_EQ(std::string(buffer, got), "USE d;\n");
    } else {
      EXPECT_EQ(s.description(), std::strerror(c.error));
      EXPECT_EQ(s.IsInterrupted(), woken);
      EXPECT_EQ(Held(), "USE d;\n");
    }
    if (woken) {
      ASSERT_EQ(::read(wake[0], buffer, sizeof buffer), 1);
    }
    EXPECT_EQ(polled, c.waited);
    EXPECT_TRUE(reads.empty() && polls.empty());
  }
  ::close(wake[0]);
  ::close(wake[1]);
}

// Output that a slow reader cannot take yet waits for it, and goes on once it can; a wait that a
// signal interrupts with no stop asked is made again, and one that fails is the write's failure.
TEST_F(StreamsTest, WriteOutputWaitsForTheReader) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  const Case cases[] = {
      {"taken at once", {}, {}, 0, {}},
      {"taken in pieces", {{0, 4}}, {}, 0, {}},
      {"taken once the reader reads", {{0, 4}, Failed(EAGAIN)}, {kMade}, 0, {POLLOUT}},
      {"the wait interrupted", {Failed(EAGAIN)}, {Failed(EINTR)}, 0, {POLLOUT}},
      {"the write interrupted", {Failed(EINTR)}, {}, 0, {}},
      {"the wait failing", {Failed(EAGAIN)}, {Failed(EIO)}, EIO, {POLLOUT}},
      {"the write failing", {Failed(EPIPE)}, {}, EPIPE, {}},
  };
  auto no_stop = [] { return false; };
  const std::string line = "All Done.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writes = c.calls;
    polls = c.waits;
    polled.clear();
    os::Status s = os::WriteOutput(ends_[1], line, no_stop, wake[0]);
    std::string held = Held();
    if (c.error == 0) {
      EXPECT_TRUE(s.ok()) << s.description();
      EXPECT_EQ(held, line);
    } else {
      EXPECT_EQ(s.description(), std::strerror(c.error));
      EXPECT_EQ(held, line.substr(0, held.size()));
    }
    EXPECT_EQ(polled, c.waited);
    EXPECT_TRUE(writes.empty() && polls.empty());
  }
  ::close(wake[0]);
  ::close(wake[1]);
}

int FailedPipe(int[2], int) {
  errno = EMFILE;
  return -1;
}

// The start's own calls: a failed look at the standard descriptors, or a wake pipe that cannot
// be made, is the call's failure.
TEST_F(StreamsTest, TheStartsCallsFailWithTheirError) {
  polls = {Failed(EIO)};
  EXPECT_EQ(os::FillClosedStandardDescriptors().description(), std::strerror(EIO));
  test_support::StandIn failed_pipe(&os::SystemCalls::pipe2, FailedPipe);
  int read_end = -1;
  int write_end = -1;
  EXPECT_EQ(os::MakeWakePipe(&read_end, &write_end).description(), std::strerror(EMFILE));
  EXPECT_EQ(read_end, -1);
  EXPECT_EQ(write_end, -1);
}

}  // namespace
