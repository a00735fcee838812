#include "storage/os/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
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
// system answers. Each poll's events on its first descriptor are kept, and its descriptors and
// timeout whole, and the size of each write asked for.
std::deque<Answer> reads;
std::deque<Answer> writes;
std::deque<Answer> polls;
std::vector<short> polled;
std::vector<std::vector<pollfd>> polled_whole;
std::vector<int> timeouts;
std::vector<size_t> write_sizes;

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
  write_sizes.push_back(size);
  Answer answer;
  if (Next(&writes, &answer) && answer.error != 0) return -1;
  return os::kSystemCalls.write(fd, bytes, std::min(size, answer.size));
}

int ScriptedPoll(struct pollfd* fds, nfds_t count, int timeout) {
  polled.push_back(fds[0].events);
  polled_whole.emplace_back(fds, fds + count);
  timeouts.push_back(timeout);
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
    polled_whole.clear();
    timeouts.clear();
    write_sizes.clear();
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
      {"the write failing with EIO", {Failed(EIO)}, {}, EIO, {}},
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

// Each wait polls what it waits on, with no timeout: the input or the output, and the wake pipe
// beside the input once there is one and always beside the output, which a stop signal makes
// readable.
TEST_F(StreamsTest, EachWaitPollsWhatItWaitsOn) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  char buffer[64];
  size_t got = 0;
  const std::vector<pollfd> input = {{ends_[0], POLLIN, 0}};
  const std::vector<pollfd> input_or_wake = {{ends_[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
  const std::vector<pollfd> output = {{ends_[1], POLLOUT, 0}};
  const std::vector<pollfd> output_or_wake = {{ends_[1], POLLOUT, 0}, {wake[0], POLLIN, 0}};
  struct WaitCase {
    const char* what;
    std::function<os::Status()> call;
    std::vector<pollfd> waited;
  };
  const WaitCase cases[] = {
      {"input", [&] { return os::ReadInput(ends_[0], -1, buffer, sizeof buffer, &got); }, input},
      {"input beside the wake pipe",
       [&] { return os::ReadInput(ends_[0], wake[0], buffer, sizeof buffer, &got); },
       input_or_wake},
      {"all of the bytes", [&] { return os::WriteAll(ends_[1], "x"); }, output},
      {"output",
       [&] {
         return os::WriteOutput(
             ends_[1], "x", [] { return false; }, wake[0]);
       },
       output_or_wake},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::write(ends_[1], "USE d;\n", 7), 7);
    reads = {Failed(EAGAIN)};
    writes = {Failed(EAGAIN)};
    polled_whole.clear();
    timeouts.clear();
    os::Status s = c.call();
    EXPECT_TRUE(s.ok()) << s.description();
    (void)Held();
    ASSERT_FALSE(polled_whole.empty());
    const std::vector<pollfd>& last = polled_whole.back();
    ASSERT_EQ(last.size(), c.waited.size());
    for (size_t i = 0; i < last.size(); ++i) {
      EXPECT_EQ(last[i].fd, c.waited[i].fd) << i;
      EXPECT_EQ(last[i].events, c.waited[i].events) << i;
    }
    EXPECT_LT(timeouts.back(), 0);
  }
  ::close(wake[0]);
  ::close(wake[1]);
}

// Once a stop is asked, output takes what the reader's pipe holds room for at once, in writes of
// at most PIPE_BUF bytes that a pipe with room takes whole, and gives up the rest.
TEST_F(StreamsTest, OutputAfterAStopWritesOnlyWhatThePipeTakesAtOnce) {
  int blocking[2];
  ASSERT_EQ(::pipe(blocking), 0);
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string lines(1 << 20, 'x');
  os::Status s = os::WriteOutput(
      blocking[1], lines, [] { return true; }, wake[0]);
  EXPECT_TRUE(s.IsInterrupted()) << s.description();
  ASSERT_FALSE(write_sizes.empty());
  for (size_t size : write_sizes) EXPECT_LE(size, size_t{PIPE_BUF});
  for (int fd : {blocking[0], blocking[1], wake[0], wake[1]}) ASSERT_EQ(::close(fd), 0);
}

// Neither end of the wake pipe waits, since a signal handler writes to one and a poll watches the
// other; neither outlives an exec.
TEST_F(StreamsTest, TheWakePipesEndsNeverWaitAndOutliveNoExec) {
  int read_end = -1;
  int write_end = -1;
  ASSERT_TRUE(os::MakeWakePipe(&read_end, &write_end).ok());
  for (int end : {read_end, write_end}) {
    EXPECT_NE(::fcntl(end, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(::close(read_end), 0);
  ASSERT_EQ(::close(write_end), 0);
}

// The look at the standard descriptors polls all three, and succeeds once its poll does.
TEST_F(StreamsTest, TheLookAtTheStandardDescriptorsPollsAllThree) {
  EXPECT_TRUE(os::FillClosedStandardDescriptors().ok());
  ASSERT_EQ(polled_whole.size(), 1u);
  ASSERT_EQ(polled_whole[0].size(), 3u);
  for (size_t fd = 0; fd < 3; ++fd) EXPECT_EQ(polled_whole[0][fd].fd, static_cast<int>(fd));
}

}  // namespace
