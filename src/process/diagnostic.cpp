/*
 * Joins prefix, text and LF into one string, so WriteError gets each diagnostic in a single call.
 */
#include "process/diagnostic.h"

#include <set>
#include <string>

#include "process/console.h"

namespace quellmark {
namespace {

constexpr std::string_view ToolPrefix = "quellmark-daemon-setup: ";

// The transparent std::less<> lets find compare a string_view without building a string.
std::set<std::string, std::less<>>& LinesSaid() {
  static std::set<std::string, std::less<>> said;
  return said;
}

}  // namespace

void SayDiagnostic(std::string_view what) {
  std::string line;
  // The extra 1 is for the LF.
  line.reserve(ToolPrefix.size() + what.size() + 1);
  line.append(ToolPrefix).append(what).push_back('\n');
  WriteError(line);
}

void SayDiagnosticOnce(std::string_view what) {
  auto& said = LinesSaid();
  if (said.find(what) != said.end()) return;
  said.emplace(what);
  SayDiagnostic(what);
}

}  // namespace quellmark
