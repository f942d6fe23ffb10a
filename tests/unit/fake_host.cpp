/*
 * Replaces the host functions with versions that append to one shared log and answer from settable
 * globals. Reset restores every global, so state from one case does not reach the next.
 */
#include "fake_host.h"

#include "exec/error.h"
#include "exec/host.h"
#include "process/host_console.h"

namespace fake {

std::vector<std::string> events;
std::set<std::string> existing;
std::function<std::string(const std::string&)> output_of;
int failing_run = 0;
namespace {
int runs = 0;
}

void Reset() {
  events.clear();
  existing.clear();
  output_of = nullptr;
  failing_run = 0;
  runs = 0;
}

}  // namespace fake

namespace quellmark {

std::string RunAndCapture(const std::string& command_line) {
  // Counting precedes the comparison, so the first call is 1 and a failing_run of 0 never matches.
  // The throw comes before logging: a failed run leaves no event.
  if (++fake::runs == fake::failing_run) throw Exception("No temp file name can be generated");
  fake::events.push_back("run: " + command_line);
  return fake::output_of ? fake::output_of(command_line) : std::string();
}

bool PathExists(const std::string& path) { return fake::existing.count(path) != 0; }

void ClearCopyDestination(const std::string& source, const std::string& destination) {
  fake::events.push_back("clear: " + source + " -> " + destination);
}

void PauseMilliseconds(long milliseconds) {
  fake::events.push_back("pause: " + std::to_string(milliseconds));
}

void WriteLine(std::string_view text) { fake::events.push_back("line: " + std::string(text)); }

}  // namespace quellmark
