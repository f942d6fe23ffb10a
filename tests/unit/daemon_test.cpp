/*
 * Drives the removal, stop, probe and installation code against a fake host and compares the
 * ordered log it leaves in fake::events. In that log "run: " is a command, "line: " a line written
 * out, "pause: " a wait and "clear: " a destination emptied before a copy. A test sets the fake's
 * shared state (existing paths, output_of, failing_run), calls one entry point and mostly compares
 * the whole log, so a changed order or an extra empty line fails. Installation also reads its two
 * paths from the kept arguments, which must be set before the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "daemon/install.h"
#include "daemon/probe.h"
#include "daemon/remove.h"
#include "exec/error.h"
#include "fake_host.h"
#include "process/arguments.h"

namespace quellmark {
namespace {

using Events = std::vector<std::string>;

const std::string kPlist = "/Library/LaunchDaemons/QuellmarkRS.plist";
const std::string kExecutable = "/Library/PrivilegedHelperTools/QuellmarkRS";
const std::string kUnload = "run: /bin/launchctl unload /Library/LaunchDaemons/QuellmarkRS.plist";
const std::string kKill = "run: /usr/bin/killall QuellmarkRS";
const std::string kRemoveExecutable = "run: /bin/rm /Library/PrivilegedHelperTools/QuellmarkRS";
const std::string kRemovePlist = "run: /bin/rm /Library/LaunchDaemons/QuellmarkRS.plist";
const std::string kProbe = "run: ps -A | grep \"QuellmarkRS -\"";
// No "run: " prefix here or on kLoad, unlike the constants above: installation writes the command
// as a line before running it, so both events are built from the same text, and the fake's handler
// compares it with the bare command.
const std::string kBootstrap =
    "/bin/launchctl bootstrap system /Library/LaunchDaemons/QuellmarkRS.plist";
const std::string kLoad = "/bin/launchctl load /Library/LaunchDaemons/QuellmarkRS.plist";

// The fake's state is global, so it is reset on both sides of a test; tests that loop over cases
// reset it again for each one.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override { fake::Reset(); }
};

// --- Removal and stop ---

TEST_F(DaemonTest, RemovalRunsOneCommandPerStateAndWritesEachOutput) {
  struct Case {
    const char* name;
    std::set<std::string> existing;
    Events expected;
  };
  // The property list alone decides between unload and killall; the executable only adds its own
  // rm. A command that prints nothing still writes an empty line, hence "line: " after each rm.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {kKill, "line: killed"}},
      {"both installed",
       {kPlist, kExecutable},
       {kUnload, "line: unloaded", kRemoveExecutable, "line: ", kRemovePlist, "line: "}},
      {"only the executable", {kExecutable}, {kKill, "line: killed", kRemoveExecutable, "line: "}},
      {"only the property list", {kPlist}, {kUnload, "line: unloaded", kRemovePlist, "line: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::existing = c.existing;
    fake::output_of = [](const std::string& command) -> std::string {
      if (command.find("killall") != std::string::npos) return "killed";
      if (command.find("unload") != std::string::npos) return "unloaded";
      return "";
    };
    RemoveDaemon();
    EXPECT_EQ(fake::events, c.expected);
  }
}

TEST_F(DaemonTest, RemovalAsksAgainWhetherThePropertyListExists) {
  fake::existing = {kPlist};
  // The unload deletes the property list, so its removal must not run.
  fake::output_of = [](const std::string& command) {
    if (command.find("unload") != std::string::npos) fake::existing.clear();
    return std::string();
  };
  RemoveDaemon();
  EXPECT_EQ(fake::events, (Events{kUnload, "line: "}));
}

TEST_F(DaemonTest, FailureMidRemovalKeepsEarlierLinesAndRunsNothingLater) {
  fake::existing = {kPlist, kExecutable};
  // Run 1 is the unload and run 2 the rm of the executable. The failing run leaves no "run: "
  // event, so the log ends with the unload's output.
  fake::failing_run = 2;
  EXPECT_THROW(RemoveDaemon(), Exception);
  EXPECT_EQ(fake::events, (Events{kUnload, "line: "}));
}

TEST_F(DaemonTest, StopRunsTheKillAloneWhateverIsInstalled) {
  fake::existing = {kPlist, kExecutable};
  // Output of two joined lines must come out as one line event with its CR kept.
  fake::output_of = [](const std::string&) { return std::string("a\rb"); };
  KillDaemon();
  EXPECT_EQ(fake::events, (Events{kKill, "line: a\rb"}));
}

// --- Probe ---

TEST(ProbeTest, CommandLineFiltersOnTheMarkerWithoutItsLastByte) {
  // The pipeline shows up in its own ps listing. Filtering on "QuellmarkRS -" lets the daemon
  // through, yet the probe's own processes never show the full "QuellmarkRS -c" that is searched
  // for afterwards. Markers of one byte and of none both leave an empty pattern.
  EXPECT_EQ(ProbeCommandLine("QuellmarkRS -c"), "ps -A | grep \"QuellmarkRS -\"");
  EXPECT_EQ(ProbeCommandLine("x"), "ps -A | grep \"\"");
  EXPECT_EQ(ProbeCommandLine(""), "ps -A | grep \"\"");
}

TEST_F(DaemonTest, ProbeFindsOnlyTheWholeMarkerInTheListing) {
  struct Case {
    const char* listing;
    bool running;
  };
  const std::vector<Case> cases = {
      {"", false},
      // Only the probe's own pipeline shows the shortened marker.
      {"  7 ?  00:00:00 sh -c ps -A | grep \"QuellmarkRS -\"\r  9 ?  00:00:00 grep QuellmarkRS -",
       false},
      {" 42 ?  00:00:01 /Library/PrivilegedHelperTools/QuellmarkRS -c /etc/x.conf -v", true},
      {" 42 ?  00:00:01 QuellmarkRS -x", false},
      {" 42 ?  00:00:01 quellmarkrs -c", false},
      {" 42 ?  00:00:01 QUELLMARKRS -C", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    fake::Reset();
    fake::output_of = [&c](const std::string&) { return std::string(c.listing); };
    EXPECT_EQ(IsDaemonRunning(), c.running);
    EXPECT_EQ(fake::events, (Events{kProbe}));
  }
}

TEST_F(DaemonTest, ProbeWithAnEmptyMarkerIsNeverTrue) {
  fake::output_of = [](const std::string&) { return std::string("anything"); };
  EXPECT_FALSE(IsProcessRunning(""));
  // The same listing contains "y", which shows that the false above comes from the empty marker
  // and not from the output.
  EXPECT_TRUE(IsProcessRunning("y"));
}

// --- Installation ---

// The events up to the bootstrap; `cleared` is the executable's destination
// the fake is asked to clear before the copy ("" when none).
Events InstallPrefix(const std::string& plist_copy, const std::string& executable_copy,
                     const std::string& executable_source, const std::string& cleared) {
  // The mkdir step writes neither its command nor its output. The later steps write the command,
  // run it, then write its output, here empty.
  Events events = {"run: /bin/mkdir /Library/PrivilegedHelperTools",
                   "line: " + plist_copy,
                   "run: " + plist_copy,
                   "line: ",
                   "line: /usr/sbin/chown root:wheel /Library/LaunchDaemons/QuellmarkRS.plist",
                   "run: /usr/sbin/chown root:wheel /Library/LaunchDaemons/QuellmarkRS.plist",
                   "line: ",
                   "line: /bin/chmod 644 /Library/LaunchDaemons/QuellmarkRS.plist",
                   "run: /bin/chmod 644 /Library/LaunchDaemons/QuellmarkRS.plist",
                   "line: "};
  // The clear must come before the copy's command line is written. It takes the raw source path,
  // not the quoted shell word.
  if (!cleared.empty()) events.push_back("clear: " + executable_source + " -> " + cleared);
  // The executable's copy is followed by two empty lines: its own empty output and one more. The
  // list stops at the bootstrap run, so the caller must append the line with the bootstrap's
  // output.
  const Events rest = {"line: " + executable_copy, "run: " + executable_copy, "line: ", "line: ",
                       "line: " + kBootstrap,      "run: " + kBootstrap};
  events.insert(events.end(), rest.begin(), rest.end());
  return events;
}

void KeepInstallArguments(const char* plist, const char* executable) {
  const char* argv[] = {"quellmark-daemon-setup", plist, executable};
  KeepArguments(3, argv);
}

TEST_F(DaemonTest, InstallationWritesElevenLinesWhenNothingAnswers) {
  KeepInstallArguments("/src/QuellmarkRS.plist", "/src/QuellmarkRS");
  InstallDaemon();
  Events expected = InstallPrefix(
      "/bin/cp '/src/QuellmarkRS.plist' /Library/LaunchDaemons/QuellmarkRS.plist",
      "/bin/cp '/src/QuellmarkRS' /Library/PrivilegedHelperTools", "/src/QuellmarkRS", kExecutable);
  expected.push_back("line: ");
  EXPECT_EQ(fake::events, expected);
  // InstallPrefix holds ten line events, six up to the chmod and four after it; the bootstrap's
  // output makes eleven.
  EXPECT_EQ(std::count_if(fake::events.begin(), fake::events.end(),
                          [](const std::string& e) { return e.rfind("line: ", 0) == 0; }),
            11);
}

TEST_F(DaemonTest, InstallationQuotesEachArgumentAsOneShellWord) {
  // An empty path must become '' so that cp still gets two operands. Inside single quotes, $(x)
  // and the newline stay literal; a quote is written as '\'', which closes the word, adds an
  // escaped quote and opens it again.
  KeepInstallArguments("", "/a b/it's $(x)\n");
  fake::output_of = [](const std::string& command) {
    return command.rfind("/bin/mkdir", 0) == 0 ? std::string("mkdir said this") : std::string();
  };
  InstallDaemon();
  Events expected = InstallPrefix("/bin/cp '' /Library/LaunchDaemons/QuellmarkRS.plist",
                                  "/bin/cp '/a b/it'\\''s $(x)\n' /Library/PrivilegedHelperTools",
                                  "/a b/it's $(x)\n", "/Library/PrivilegedHelperTools/it's $(x)\n");
  expected.push_back("line: ");
  // The directory step writes nothing, not even what mkdir printed.
  EXPECT_EQ(fake::events, expected);
}

TEST(CopyDestinationTest, IsWhereCpPutsTheFileInTheFolder) {
  // The name is what follows the last slash. Where that is empty, "." or "..", no file is named
  // and the result is empty, which means there is nothing to clear.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/src/QuellmarkRS", "/f/QuellmarkRS"},
      {"QuellmarkRS", "/f/QuellmarkRS"},
      {"/a b/it's", "/f/it's"},
      {"/src/", ""},
      {"", ""},
      {"/src/.", ""},
      {"..", ""},
  };
  for (const auto& [source, destination] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(CopyDestination(source, "/f"), destination);
  }
}

TEST_F(DaemonTest, InstallationClearsNoDestinationForASourceThatNamesNoFile) {
  KeepInstallArguments("p", "/src/");
  InstallDaemon();
  EXPECT_EQ(std::count_if(fake::events.begin(), fake::events.end(),
                          [](const std::string& e) { return e.rfind("clear: ", 0) == 0; }),
            0);
}

TEST(LoadFallbackTest, OnlyTheExactTextsOfOldLaunchdStartTheWait) {
  // Either "unknown" or "usage: launchctl" is enough, anywhere in the output and in exactly this
  // case, so "Unknown subcommand" does not count. The last entry gives its length, 8, because the
  // string would otherwise end at its leading NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"Bootstrap failed: 5: Input/output error", false},
      {"Unknown subcommand", false},
      {"Usage: launchctl <subcommand>", false},
      {"unrecognized subcommand: bootstrap", false},
      {"unknown subcommand: bootstrap", true},
      {"line one\rline two\rusage: launchctl <subcommand> ...", true},
      {"unknown\rusage: launchctl", true},
      {std::string("\0unknown", 8), true},
  };
  for (const auto& [output, fallback] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(NeedsLoadFallback(output), fallback);
  }
}

// The events of the wait when the probe of `seen_at_probe` (1-based; 0 for
// never) is the first to see the daemon.
Events WaitEvents(int seen_at_probe) {
  Events events = {"line: Waiting to see if we need to explicitly launch it"};
  int probes = 0;
  // Passes 0 to 50 make 51 pauses, and the pause comes before the probe. Passes 0, 5, ... 50
  // probe, which makes 11 probes.
  for (int pass = 0; pass <= 50; ++pass) {
    events.push_back("pause: 100");
    if (pass % 5 != 0) continue;
    events.push_back(kProbe);
    // The count is at least 1 here, so a seen_at_probe of 0 never matches and the loop runs out
    // into the load.
    if (++probes == seen_at_probe) {
      events.push_back("line: Daemon is running!");
      return events;
    }
  }
  events.push_back("line: " + kLoad);
  events.push_back("run: " + kLoad);
  events.push_back("line: loaded");
  return events;
}

TEST_F(DaemonTest, WaitProbesEveryFifthPassAndLoadsOnlyWhenNeverSeen) {
  struct Case {
    const char* name;
    int seen_at_probe;
    int pauses;
  };
  // Probe 6 runs on pass 25, after the 26th pause.
  const std::vector<Case> cases = {
      {"already running", 1, 1}, {"seen by the probe of pass 25", 6, 26}, {"never seen", 0, 51}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    KeepInstallArguments("p", "e");
    int probes = 0;
    fake::output_of = [&](const std::string& command) -> std::string {
      // Only the second line starts the wait; the capitalised first line alone would not.
      if (command == kBootstrap) return "Unknown subcommand\runknown subcommand: bootstrap";
      if (command == kLoad) return "loaded";
      if (command.rfind("ps -A", 0) == 0) {
        ++probes;
        // From the chosen probe on, the listing shows the full marker. With seen_at_probe 6,
        // probes 1 to 5 get an empty listing and the sixth ends the wait.
        return c.seen_at_probe != 0 && probes >= c.seen_at_probe ? "1 ? 0:00 QuellmarkRS -c x" : "";
      }
      return "";
    };
    InstallDaemon();
    Events expected = InstallPrefix("/bin/cp 'p' /Library/LaunchDaemons/QuellmarkRS.plist",
                                    "/bin/cp 'e' /Library/PrivilegedHelperTools", "e",
                                    "/Library/PrivilegedHelperTools/e");
    expected.push_back("line: Unknown subcommand\runknown subcommand: bootstrap");
    const Events wait = WaitEvents(c.seen_at_probe);
    expected.insert(expected.end(), wait.begin(), wait.end());
    EXPECT_EQ(fake::events, expected);
    EXPECT_EQ(std::count(fake::events.begin(), fake::events.end(), "pause: 100"), c.pauses);
    // Counting calls as well as events proves that probing stops once the daemon is seen; 11 is
    // the full run of passes 0 to 50 in steps of five.
    EXPECT_EQ(probes, c.seen_at_probe == 0 ? 11 : c.seen_at_probe);
  }
}

TEST_F(DaemonTest, FailureInTheCopyStepLeavesItsCommandLineWritten) {
  KeepInstallArguments("p", "e");
  // Run 1 is mkdir and run 2 the copy of the property list. Its command line is written before it
  // runs, so it stays in the log although the run itself leaves no event.
  fake::failing_run = 2;
  EXPECT_THROW(InstallDaemon(), Exception);
  EXPECT_EQ(fake::events, (Events{"run: /bin/mkdir /Library/PrivilegedHelperTools",
                                  "line: /bin/cp 'p' /Library/LaunchDaemons/QuellmarkRS.plist"}));
}

}  // namespace
}  // namespace quellmark
