#pragma once

// A link-time stand-in for the runner, the existence test, the pause and the
// console, so the daemon procedures can be driven without a shell.

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fake {

// Everything the procedures did, in order: "run: <command>", "line: <text>",
// "pause: <ms>", "clear: <source> -> <destination>". Existence tests are not logged: they change
// nothing.
extern std::vector<std::string> events;
// Paths that exist.
extern std::set<std::string> existing;
// The output a command prints; nothing when unset.
extern std::function<std::string(const std::string& command)> output_of;
// 1-based number of the RunAndCapture call that fails as the temporary file
// name generator does; 0 for none.
extern int failing_run;

void Reset();

}  // namespace fake
