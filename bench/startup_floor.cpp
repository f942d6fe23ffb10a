// A C++ program that does no work, linked as the tool is (the same runtime,
// loaded the same way): the start-up benchmark measures the tool against it,
// so that the figure is the tool's own start-up work, not the loading of the
// C++ runtime, which on a Mac lives in the shared cache.
#include <cstdio>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  // An exception and a string, as the tool's entry point has: they keep the
  // runtime linked whatever the linker's defaults.
  try {
    if (argc > 1) throw std::runtime_error(std::string(argv[1]));
  } catch (const std::exception& failure) {
    std::fputs(failure.what(), stderr);
    return 1;
  }
  return 0;
}
