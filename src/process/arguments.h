#pragma once

#include <string>

namespace quellmark {

// Keeps the words after the program's name for the whole run.
void KeepArguments(int argc, const char* const* argv);

// Argument n (1-based), or "" when fewer than n were given.
std::string Argument(int n);

// How many words followed the program's name.
int ArgumentCount();

}  // namespace quellmark
