#pragma once

#include <string>

namespace quellmark {

// Hands `command_line` unchanged to the C library's system(), which runs it
// through /bin/sh and waits; returns system()'s status as it came. While it
// waits, system() makes the tool ignore SIGINT and SIGQUIT.
int RunShell(const std::string& command_line);

// `command_line`, then " >" and the capture path as one shell word. The
// redirection binds to the last command of a list or a pipeline, so only that
// command's standard output reaches the capture file; the others write where
// they would anyway.
std::string RedirectedCommandLine(const std::string& command_line, const std::string& capture_path);

// SIGINT or SIGQUIT when the shell's status shows it ended by one of them: the
// interrupt or quit key, which system() kept from the tool, reached the
// command. 0 otherwise.
int InterruptingSignal(int shell_status);

// Reads the captured output through `fd`, from offset 0, and joins its lines
// (captured_output.h). Only a regular file is read, and never more than the
// size it has now: whatever else the name may have come to stand for, the
// text is the command's own output or empty. A read error ends the text where
// it stands.
std::string ReadCaptureFile(int fd);

}  // namespace quellmark
