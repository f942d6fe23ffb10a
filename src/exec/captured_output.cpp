#include "exec/captured_output.h"

#include <cstring>

namespace quellmark {
namespace {

// memchr is vectorised in every C library, a byte loop is not. The caller keeps
// the last hit for each byte so a chunk is scanned at most once per byte value.
struct NextHit {
  char wanted;
  std::size_t at = 0;
  bool known = false;
};

std::size_t FindFrom(NextHit& hit, std::string_view bytes, std::size_t from) {
  if (!hit.known || hit.at < from) {
    const void* found = std::memchr(bytes.data() + from, hit.wanted, bytes.size() - from);
    hit.at = found == nullptr
                 ? bytes.size()
                 : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    hit.known = true;
  }
  return hit.at;
}

}  // namespace

void FeedCapturedBytes(LineJoinState& state, std::string_view bytes) {
  NextHit next_lf{'\n'};
  NextHit next_cr{'\r'};
  std::size_t p = 0;
  while (p < bytes.size()) {
    if (state.after_cr) {
      state.after_cr = false;
      if (bytes[p] == '\n') {
        ++p;
        continue;
      }
    }
    // A new line starts here; once the text is not empty, it is set off by one CR.
    if (state.after_ending) {
      state.after_ending = false;
      if (!state.text.empty()) state.text += '\r';
    }
    const std::size_t lf = FindFrom(next_lf, bytes, p);
    const std::size_t cr = FindFrom(next_cr, bytes, p);
    const std::size_t stop = lf < cr ? lf : cr;
    state.text.append(bytes.substr(p, stop - p));
    if (stop == bytes.size()) break;
    state.after_ending = true;
    state.after_cr = bytes[stop] == '\r';
    p = stop + 1;
  }
}

std::string JoinCapturedLines(std::string_view bytes) {
  LineJoinState state;
  FeedCapturedBytes(state, bytes);
  return std::move(state.text);
}

bool ContainsText(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace quellmark
