#pragma once

#include <string_view>

namespace quellmark {

// Line-buffers standard output and standard error on a terminal and
// block-buffers them otherwise (standard error included, which C leaves
// unbuffered). Neither is flushed before a command runs, so the commands'
// own standard error may overtake lines still in the buffer.
void PrepareConsole();

// Writes `text` unchanged, then one LF, to standard output. Failed writes are
// ignored: the account is for the reader, not a reason to stop.
void WriteLine(std::string_view text);

// Writes `text` unchanged to standard error.
void WriteError(std::string_view text);

// Flushes standard output, then standard error.
void FlushConsole();

}  // namespace quellmark
