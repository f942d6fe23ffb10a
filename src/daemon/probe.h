#pragma once

#include <string>
#include <string_view>

namespace quellmark {

// `ps -A | grep "<marker without its last byte>"`. Filtering on the shortened
// marker keeps the probe's own shell and grep, whose command lines hold only
// the shortened text, from ever matching the whole marker.
std::string ProbeCommandLine(std::string_view marker);

// Whether a process listing line holds the whole marker.
bool IsProcessRunning(std::string_view marker);

bool IsDaemonRunning();

}  // namespace quellmark
