/*
 * Stores the program's arguments in one process-wide list; until KeepArguments has run, the
 * lookups find it empty.
 */
#include "process/arguments.h"

#include <vector>

namespace quellmark {
namespace {

std::vector<std::string>& KeptArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void KeepArguments(int argc, const char* const* argv) {
  std::vector<std::string>& kept = KeptArguments();
  kept.clear();
  for (int i = 1; i < argc; ++i) kept.emplace_back(argv[i]);
}

std::string Argument(int n) {
  const std::vector<std::string>& kept = KeptArguments();
  // Without the first test, 0 would pass the second and index before the first element.
  if (n < 1 || static_cast<std::size_t>(n) > kept.size()) return {};
  return kept[static_cast<std::size_t>(n) - 1];
}

int ArgumentCount() { return static_cast<int>(KeptArguments().size()); }

}  // namespace quellmark
