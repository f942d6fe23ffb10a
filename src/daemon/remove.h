#pragma once

namespace quellmark {

// The REMOVE form: stops the daemon (unload when its property list is
// installed, otherwise kill by name), then deletes the executable and the
// property list where they exist. Writes one line per command run: its output.
void RemoveDaemon();

// The KILL form: kills the daemon's process by name and writes the output.
void KillDaemon();

}  // namespace quellmark
