#pragma once

#include <string>
#include <string_view>

namespace quellmark {

// `/bin/cp '<source>' <destination>`, the source quoted as one shell word.
std::string CopyCommandLine(std::string_view source, std::string_view destination);

// Where `cp SOURCE FOLDER` puts the file: FOLDER/<SOURCE's last component>,
// or "" when that component names no file ("", ".", "..").
std::string CopyDestination(std::string_view source, std::string_view folder);

// Whether launchctl's answer to bootstrap comes from an old launchd, which
// needs the explicit load fallback.
bool NeedsLoadFallback(std::string_view bootstrap_output);

// The two-argument form: installs the property list named by argument 1 and
// the executable named by argument 2, bootstraps the daemon, and on old
// launchd waits about five seconds for it before loading it explicitly.
// Writes each command line before running it (all but mkdir) and each output
// after. Exit statuses are not examined: every step runs. An executable
// already in place is removed, without a command, just before the copy that
// replaces it (ClearCopyDestination): the copy must make a fresh inode.
void InstallDaemon();

}  // namespace quellmark
