/*
 * Makes a line from two WriteOutput appends, without a joined copy.
 */
#include "process/host_console.h"

#include "process/console.h"

namespace quellmark {

void WriteLine(std::string_view text) {
  WriteOutput(text);
  WriteOutput("\n");
}

}  // namespace quellmark
