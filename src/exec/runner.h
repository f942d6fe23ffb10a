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

// The reason the shell could not be started, from system()'s status and the
// errno it left, or 0 when a shell ran. macOS's system() returns -1; glibc's
// reports a failed posix_spawn as exit status 127, the same as a command the
// shell did not find, and tells them apart only by setting errno, which the
// caller clears before the call (EINTR and ENOSYS come from calls glibc
// retries or falls back from, never from a failed start).
int ShellStartFailure(int shell_status, int error_number);

// SIGINT or SIGQUIT when the shell's status shows it ended by one of them: the
// interrupt or quit key, which system() kept from the tool, reached the
// command. 0 otherwise.
int InterruptingSignal(int shell_status);

// What ReadCaptureFile gives back: the joined text, and why reading stopped
// early ("" when it did not).
struct CaptureText {
  std::string text;
  std::string failure;
};

// Reads the captured output through `fd`, from offset 0, and joins its lines
// (captured_output.h). Only a regular file is read, and never more than the
// size it has now: whatever else the name may have come to stand for, the
// text is the command's own output or empty. A read error ends the text where
// it stands and is named in `failure`.
CaptureText ReadCaptureFile(int fd);

}  // namespace quellmark
