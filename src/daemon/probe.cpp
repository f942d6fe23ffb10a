/*
 * Decides from the captured listing alone, with no exit status consulted.
 */
#include "daemon/probe.h"

#include "daemon/names.h"
#include "exec/captured_output.h"
#include "exec/host.h"

namespace quellmark {

std::string ProbeCommandLine(std::string_view marker) {
  // "QuellmarkRS -c" is shortened to "QuellmarkRS -"; the empty test keeps the subtraction from
  // wrapping.
  const std::string_view shortened = marker.substr(0, marker.empty() ? 0 : marker.size() - 1);
  std::string command_line = "ps -A | grep \"";
  command_line += shortened;
  command_line += '"';
  return command_line;
}

bool IsProcessRunning(std::string_view marker) {
  return ContainsText(RunAndCapture(ProbeCommandLine(marker)), marker);
}

bool IsDaemonRunning() { return IsProcessRunning(DaemonProcessMarker); }

}  // namespace quellmark
