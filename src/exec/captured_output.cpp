#include "exec/captured_output.h"

#include <cstring>

namespace quellmark {
namespace {

// Appends `span`, which holds no CR, with each LF turned into CR. Both passes
// are plain loops over memory that the compiler vectorises, so short lines
// cost no more per byte than long ones.
void AppendWithLfAsCr(std::string& text, std::string_view span) {
  const std::size_t start = text.size();
  text.append(span);
  char* const data = text.data() + start;
  for (std::size_t i = 0; i < span.size(); ++i) {
    data[i] = data[i] == '\n' ? '\r' : data[i];
  }
}

}  // namespace

// Content bytes never include CR, so the text is the output with its leading
// endings skipped, each CR LF pair made one CR and each other LF made a CR;
// TakeJoinedText then drops the final ending.
void FeedCapturedBytes(LineJoinState& state, std::string_view bytes) {
  std::size_t i = 0;
  if (state.after_cr && !bytes.empty()) {
    state.after_cr = false;
    if (bytes.front() == '\n') i = 1;
  }
  if (state.text.empty()) {
    while (i < bytes.size() && (bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  }
  while (i < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + i, '\r', bytes.size() - i);
    const std::size_t cr =
        hit == nullptr ? bytes.size()
                       : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    AppendWithLfAsCr(state.text, bytes.substr(i, cr - i));
    if (cr == bytes.size()) break;
    state.text += '\r';
    i = cr + 1;
    if (i == bytes.size()) {
      state.after_cr = true;
    } else if (bytes[i] == '\n') {
      ++i;
    }
  }
}

std::string TakeJoinedText(LineJoinState& state) {
  if (!state.text.empty() && state.text.back() == '\r') state.text.pop_back();
  state.after_cr = false;
  return std::move(state.text);
}

std::string JoinCapturedLines(std::string_view bytes) {
  LineJoinState state;
  FeedCapturedBytes(state, bytes);
  return TakeJoinedText(state);
}

bool ContainsText(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace quellmark
