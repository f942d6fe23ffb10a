/*
 * Builds a quoted shell word byte by byte.
 */
#include "exec/shell_word.h"

namespace quellmark {

std::string QuoteShellWord(std::string_view value) {
  std::string word;
  word.reserve(value.size() + 2);
  word += '\'';
  for (const char c : value) {
    if (c == '\'') {
      // Close, escaped quote, reopen: a'b becomes 'a'\''b'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace quellmark
