// Prints the capture file names a fresh run of the tool tries, one per line,
// so shell tests can plant files in their way or look for leftovers.
//   candidate_names COUNT            the first candidate of COUNT calls
//   candidate_names --attempts COUNT COUNT attempts of a single call
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "exec/temp_file.h"

int main(int argc, char** argv) {
  const bool attempts = argc == 3 && std::strcmp(argv[1], "--attempts") == 0;
  if (argc != 2 && !attempts) {
    std::fputs("usage: candidate_names [--attempts] COUNT\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[argc - 1], nullptr, 10);
  std::mt19937 generator(0);
  for (long i = 0; i < count; ++i) {
    const std::uint32_t number = quellmark::ScaleDraw(static_cast<std::uint32_t>(generator()),
                                                      quellmark::TempNameNumberBound);
    const int attempt = attempts ? static_cast<int>(i) + 1 : 1;
    std::puts(quellmark::TempFileCandidate(number, attempt, ".txt").c_str());
  }
  return 0;
}
