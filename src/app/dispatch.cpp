/*
 * Echoes argument 1 before acting on it, then tests the keywords ahead of the argument count, so
 * REMOVE followed by a second argument removes rather than installs.
 */
#include "app/dispatch.h"

#include <string>

#include "daemon/install.h"
#include "daemon/remove.h"
#include "process/arguments.h"
#include "process/host_console.h"

namespace quellmark {

void GreetAndDispatch() {
  const std::string first = Argument(1);
  WriteLine(std::string(Greeting) + first);
  if (first == RemoveKeyword) {
    RemoveDaemon();
  } else if (first == KillKeyword) {
    KillDaemon();
  } else if (ArgumentCount() == 2) {
    InstallDaemon();
  } else {
    WriteLine(RejectionMessage);
  }
}

}  // namespace quellmark
