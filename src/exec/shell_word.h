#pragma once

#include <string>
#include <string_view>

namespace quellmark {

// One POSIX shell word that expands to exactly `value`: single quotes around
// it, each inner single quote written as '\''. Safe for any bytes but NUL.
std::string QuoteShellWord(std::string_view value);

}  // namespace quellmark
