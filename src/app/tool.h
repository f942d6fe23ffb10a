#pragma once

namespace quellmark {

// The whole run, from the kept arguments to the exit status: 0, or 217 after a
// failure nothing below caught, reported on standard error.
int RunTool(int argc, const char* const* argv);

}  // namespace quellmark
