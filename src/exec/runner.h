#pragma once

#include <string>

namespace quellmark {

// Hands `command_line` unchanged to the C library's system(), which runs it
// through /bin/sh and waits; returns system()'s status as it came.
int RunShell(const std::string& command_line);

// Runs `command_line` with its standard output redirected into a fresh capture
// file, then returns that output with its lines joined (see captured_output.h).
// The exit status is dropped and standard error is left alone: it goes
// wherever the tool's own goes. The capture file is deleted before returning.
// The only failure that leaves this function is MakeTempFileName's; then no
// command has run.
std::string RunAndCapture(const std::string& command_line);

}  // namespace quellmark
