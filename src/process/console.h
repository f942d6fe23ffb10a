#pragma once

#include <string_view>

namespace quellmark {

// The tool's own buffers for standard output and standard error, written
// with write(2) so that no byte is lost where C stdio would give up:
//   - a line at a time on a terminal, in blocks otherwise, everything at the
//     end (FlushConsole); neither stream is flushed before a command runs,
//     so a command's standard error may overtake lines still buffered;
//   - a descriptor that would block (non-blocking, reader slow) is waited
//     for with poll(2) and the rest written;
//   - a write that fails otherwise (a closed pipe, a full device) drops what
//     it held and is ignored: the account is for the reader, not a reason to
//     stop.
void PrepareConsole();

// Appends `text` unchanged to standard output.
void WriteOutput(std::string_view text);

// Appends `text` unchanged to standard error.
void WriteError(std::string_view text);

// Writes out what standard output holds, then what standard error holds.
// Allocates nothing.
void FlushConsole();

// Writes `bytes` to `fd` at once, past the buffers, waiting where the
// descriptor would block, as the buffers are written. Allocates nothing: the
// last resort of a failure report when memory is gone.
void WriteUnbuffered(int fd, std::string_view bytes);

}  // namespace quellmark
