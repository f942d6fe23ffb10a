/*
 * Runs the argument dispatch against a table of argument lists and reads the outcome from the fake
 * host's event log. Each case resets the fakes, keeps an argv, then dispatches; the reset must
 * come first, since the log is global and the checks index it from zero.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "process/arguments.h"

namespace quellmark {
namespace {

const std::string kGreeting = "line: Configuring Quellmark Remote Service Daemon with parameter: ";

// The greeting and the first event after it decide which form ran.
TEST(DispatchTest, FirstMatchingFormDecides) {
  struct Case {
    std::vector<const char*> arguments;
    std::string greeting_tail;
    std::string next_event;
  };
  const std::string kill = "run: /usr/bin/killall QuellmarkRS";
  const std::string install = "run: /bin/mkdir /Library/PrivilegedHelperTools";
  const std::string rejected = "line: Incorrect parameters";
  // The first argument's exact text is tried before the count: "REMOVE" with "x" still kills,
  // while "remove" with "x" misses on case and installs because two arguments were given.
  const std::vector<Case> cases = {
      {{}, "", rejected},
      {{"REMOVE"}, "REMOVE", kill},
      {{"REMOVE", "x"}, "REMOVE", kill},
      {{"KILL", "a", "b", "c"}, "KILL", kill},
      {{"remove"}, "remove", rejected},
      {{"Remove"}, "Remove", rejected},
      {{"REMOVE "}, "REMOVE ", rejected},
      {{"remove", "x"}, "remove", install},
      {{"", "x"}, "", install},
      {{"--help"}, "--help", rejected},
      {{"a", "b", "c"}, "a", rejected},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"quellmark-daemon-setup"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.greeting_tail + " / " + std::to_string(c.arguments.size()) + " arguments");
    fake::Reset();
    KeepArguments(static_cast<int>(argv.size()), argv.data());
    GreetAndDispatch();
    // Stops the test before events[1] could be read past the end.
    ASSERT_GE(fake::events.size(), 2U);
    EXPECT_EQ(fake::events[0], kGreeting + c.greeting_tail);
    EXPECT_EQ(fake::events[1], c.next_event);
    if (c.next_event == rejected) {
      EXPECT_EQ(fake::events.size(), 2U);
    }
  }
  fake::Reset();
}

}  // namespace
}  // namespace quellmark
