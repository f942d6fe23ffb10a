#pragma once

#include <string>

// Replaceable at link time. The unit tests of the procedures and the dispatch
// link tests/unit/fake_host.cpp in place of host.cpp, so that every command,
// existence test and pause shows in the fake's event log without a shell.
// Put nothing else here: every function declared in this file must have its
// stand-in in the fake, or the unit tests no longer link. Helpers belong in
// the other files of this folder.
namespace quellmark {

// Runs `command_line` with its standard output redirected into a fresh
// capture file, then returns that output with its lines joined (see
// captured_output.h). The exit status is dropped and standard error is left
// alone: it goes wherever the tool's own goes. In a list or a pipeline only
// the last command's standard output is captured.
//
// The caller's sequence, all inside this call:
//   1. a stop already asked for (process/stop.h) starts no command;
//   2. MakeTempFileName reserves the file and keeps its descriptor; when the
//      creation is refused, one line on standard error says why, the command
//      does not run and the text is empty;
//   3. the shell runs the command; a command ended by SIGINT or SIGQUIT
//      counts as that signal reaching the tool;
//   4. a shell that could not be started (no process, no memory) is said
//      on standard error, "cannot run COMMAND: reason", and the text is
//      empty: nothing ran, which an empty text alone would not tell;
//   5. a stop asked for meanwhile throws StopRequest; otherwise the output is
//      read through the descriptor, and a read that fails is said on
//      standard error, keeping what was read before it;
//   6. on every way out the file is closed and its name removed while it
//      still names that file; a name that cannot be removed, or checked, is
//      said on standard error.
// MakeTempFileName's Exception and StopRequest are the only things thrown,
// besides std::bad_alloc.
std::string RunAndCapture(const std::string& command_line);

// Whether anything exists at `path`, following symbolic links: a dangling link
// is absent, a directory is present. When the system cannot tell (EACCES,
// EIO: anything but "no such file"), one line on standard error says so and
// the answer is "absent".
bool PathExists(const std::string& path);

// Makes way for copying `source` onto `destination`: removes `destination`
// when it is a regular file (a link there is not followed) and `source` is a
// regular file other than it (links followed). Copying onto an existing file
// rewrites its inode in place, and macOS keeps code signatures per inode: the
// next start of a rewritten executable is killed. Nothing is removed when the
// copy cannot happen, so a failed copy never leaves less than before. A
// removal that fails is said on standard error; the copy then reports too.
void ClearCopyDestination(const std::string& source, const std::string& destination);

// Sleeps for `milliseconds`, resuming after interrupting signals so the pause
// never ends early, unless a stop signal arrived: then it throws StopRequest
// at once.
void PauseMilliseconds(long milliseconds);

}  // namespace quellmark
