#pragma once

namespace quellmark {

// The whole run, from the kept arguments to the exit status: 0, or 217 after a
// failure nothing below caught, reported on standard error. A stop signal
// (process/stop.h) ends the run by that same signal once the console has been
// flushed, so this returns only for the two statuses.
int RunTool(int argc, const char* const* argv);

}  // namespace quellmark
