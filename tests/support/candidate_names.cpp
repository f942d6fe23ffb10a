// Prints the capture file names a fresh run of the tool tries, one per line,
// so shell tests can plant files in their way or look for leftovers.
//   candidate_names [--skip S] [--attempts] COUNT
// Without --attempts: the first candidate of COUNT calls in a row.
// With --attempts: the COUNT attempts of one call.
// --skip S: the run has made S draws before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "exec/temp_file.h"

int main(int argc, char** argv) {
  long skip = 0;
  bool attempts = false;
  long count = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--attempts") {
      attempts = true;
    } else if (arg == "--skip" && i + 1 < argc) {
      skip = std::strtol(argv[++i], nullptr, 10);
    } else {
      count = std::strtol(argv[i], nullptr, 10);
    }
  }
  if (count < 0) {
    std::fputs("usage: candidate_names [--skip S] [--attempts] COUNT\n", stderr);
    return 2;
  }
  std::mt19937 generator(0);
  generator.discard(static_cast<unsigned long long>(skip));
  for (long i = 0; i < count; ++i) {
    const std::uint32_t number = quellmark::ScaleDraw(static_cast<std::uint32_t>(generator()),
                                                      quellmark::TempNameNumberBound);
    const int attempt = attempts ? static_cast<int>(i) + 1 : 1;
    std::puts(quellmark::TempFileCandidate(number, attempt, ".txt").c_str());
  }
  return 0;
}
