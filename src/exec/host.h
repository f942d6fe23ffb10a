#pragma once

#include <string>

namespace quellmark {

// Whether anything exists at `path`, following symbolic links: a dangling link
// is absent, a directory is present.
bool PathExists(const std::string& path);

// Sleeps for `milliseconds`, resuming after interrupting signals so the pause
// never ends early.
void PauseMilliseconds(long milliseconds);

}  // namespace quellmark
