/*
 * Chooses removal commands by looking at the disk just before they run; no command's output
 * decides what follows.
 */
#include "daemon/remove.h"

#include <string>

#include "daemon/names.h"
#include "exec/host.h"
#include "process/host_console.h"

namespace quellmark {
namespace {

void RunAndShowOutput(std::string_view command_line) {
  WriteLine(RunAndCapture(std::string(command_line)));
}

}  // namespace

void RemoveDaemon() {
  const std::string plist_path(DaemonPlistPath);
  // Unload names the property list's path, so this must come before that file is deleted.
  RunAndShowOutput(PathExists(plist_path) ? UnloadCommand : KillCommand);
  if (PathExists(std::string(DaemonExecutablePath))) RunAndShowOutput(RemoveExecutableCommand);
  // Asked again: the unload may have changed the answer.
  if (PathExists(plist_path)) RunAndShowOutput(RemovePlistCommand);
}

void KillDaemon() { RunAndShowOutput(KillCommand); }

}  // namespace quellmark
