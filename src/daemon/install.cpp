/*
 * Runs the installation as a fixed sequence of shell commands. The order matters: the property
 * list is copied before its owner and mode are set, and both files are copied before bootstrap.
 * Only bootstrap's output steers the flow: NeedsLoadFallback searches it and may send control to
 * WaitOrLoad.
 */
#include "daemon/install.h"

#include "daemon/names.h"
#include "daemon/probe.h"
#include "exec/captured_output.h"
#include "exec/host.h"
#include "exec/shell_word.h"
#include "process/arguments.h"
#include "process/host_console.h"

namespace quellmark {
namespace {

constexpr int LastWaitPass = 50;
constexpr int ProbeEveryPasses = 5;
constexpr long WaitPauseMilliseconds = 100;

void WriteRunAndShow(const std::string& command_line) {
  WriteLine(command_line);
  WriteLine(RunAndCapture(command_line));
}

// 51 pauses of 100 ms, a probe after every fifth; the load only when no probe
// saw the daemon.
void WaitOrLoad() {
  WriteLine(WaitingMessage);
  for (int pass = 0; pass <= LastWaitPass; ++pass) {
    PauseMilliseconds(WaitPauseMilliseconds);
    // Pass 0 counts too, so probes follow passes 0, 5 and so on to 50: eleven in all, the first
    // after 100 ms.
    if (pass % ProbeEveryPasses == 0 && IsDaemonRunning()) {
      WriteLine(DaemonRunningMessage);
      return;
    }
  }
  WriteRunAndShow(std::string(LoadCommand));
}

}  // namespace

std::string CopyCommandLine(std::string_view source, std::string_view destination) {
  std::string command_line(CopyProgram);
  command_line += ' ';
  command_line += QuoteShellWord(source);
  command_line += ' ';
  // Appended unquoted, so a destination must hold no blanks or shell characters, as the fixed
  // paths in names.h do.
  command_line += destination;
  return command_line;
}

std::string CopyDestination(std::string_view source, std::string_view folder) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, keeping the whole source; "/a/b"
  // gives "b" and "/a/" gives "".
  const std::string_view name = source.substr(source.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::string destination(folder);
  destination += '/';
  destination += name;
  return destination;
}

bool NeedsLoadFallback(std::string_view bootstrap_output) {
  return ContainsText(bootstrap_output, UnknownSubcommandText) ||
         ContainsText(bootstrap_output, LaunchctlUsageText);
}

void InstallDaemon() {
  // On a repeat installation the folder exists and mkdir fails; the steps below go on regardless.
  RunAndCapture(std::string(MakeHelperToolsDirCommand));
  WriteRunAndShow(CopyCommandLine(Argument(1), DaemonPlistPath));
  WriteRunAndShow(std::string(ChownPlistCommand));
  WriteRunAndShow(std::string(ChmodPlistCommand));
  // A fresh inode for the executable, never the old one rewritten: macOS
  // kills the next start of an executable rewritten in place.
  const std::string executable_source = Argument(2);
  if (const std::string destination = CopyDestination(executable_source, HelperToolsDir);
      !destination.empty()) {
    ClearCopyDestination(executable_source, destination);
  }
  WriteRunAndShow(CopyCommandLine(executable_source, HelperToolsDir));

  WriteLine("");
  WriteLine(BootstrapCommand);
  const std::string bootstrap_output = RunAndCapture(std::string(BootstrapCommand));
  WriteLine(bootstrap_output);
  if (NeedsLoadFallback(bootstrap_output)) WaitOrLoad();
}

}  // namespace quellmark
