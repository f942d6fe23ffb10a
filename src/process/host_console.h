#pragma once

#include <string_view>

// Replaceable at link time. The unit tests of the procedures and the dispatch
// link tests/unit/fake_host.cpp in place of host_console.cpp, so that each
// line written shows in the fake's event log. Put nothing else here: every
// function declared in this file must have its stand-in in the fake.
namespace quellmark {

// Writes `text` unchanged, then one LF, to standard output (see console.h for
// the buffering and for failed writes).
void WriteLine(std::string_view text);

}  // namespace quellmark
