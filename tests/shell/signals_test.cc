#include "shell/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <set>

#include "storage/os/calls.h"
#include "tests/test_support/scoped.h"

namespace {

// What the stand-in of sigaction answers and keeps: the signals ignored from the start, those
// whose look fails, and the action each change sets.
std::set<int> ignored_from_start;
std::set<int> failing_looks;
std::map<int, void (*)(int)> set_actions;

int ScriptedAction(int signal, const struct sigaction* action, struct sigaction* before) {
  if (action != nullptr) {
    set_actions[signal] = action->sa_handler;
    return 0;
  }
  if (failing_looks.count(signal) != 0) {
    errno = EINVAL;
    return -1;
  }
  *before = {};
  before->sa_handler = ignored_from_start.count(signal) != 0 ? SIG_IGN : SIG_DFL;
  return 0;
}

// The stop signals are caught but where they were ignored from the start, as nohup leaves
// them; a look at one that fails leaves it caught, never at its default, which would end csvdb
// inside a statement. SIGXFSZ is ignored, so that a write past the size limit only fails.
TEST(HandleSignalsTest, CatchesEachStopSignalNotIgnoredFromTheStart) {
  struct Case {
    const char* what;
    std::set<int> ignored;
    std::set<int> failing;
    std::set<int> caught;
  };
  const Case cases[] = {
      {"none ignored", {}, {}, {SIGINT, SIGTERM, SIGHUP}},
      {"SIGHUP ignored", {SIGHUP}, {}, {SIGINT, SIGTERM}},
      {"all ignored", {SIGINT, SIGTERM, SIGHUP}, {}, {}},
      {"every look failing", {SIGHUP}, {SIGINT, SIGTERM, SIGHUP}, {SIGINT, SIGTERM, SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ignored_from_start = c.ignored;
    failing_looks = c.failing;
    set_actions.clear();
    {
      test_support::StandIn sigaction(&os::SystemCalls::sigaction, ScriptedAction);
      HandleSignals();
    }
    std::set<int> caught;
    for (auto [signal, handler] : set_actions) {
      if (signal == SIGXFSZ) continue;
      EXPECT_NE(handler, SIG_IGN) << signal;
      EXPECT_NE(handler, SIG_DFL) << signal;
      caught.insert(signal);
    }
    EXPECT_EQ(caught, c.caught);
    ASSERT_EQ(set_actions.count(SIGXFSZ), 1u);
    EXPECT_EQ(set_actions[SIGXFSZ], SIG_IGN);
  }
}

}  // namespace
