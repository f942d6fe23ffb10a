#pragma once

#include <string>
#include <string_view>

namespace quellmark {

// Turns a command's raw standard output into the text the tool prints or
// searches: lines end at LF, CR or CR LF; leading empty lines vanish; every
// later line is appended after one CR. NUL and all other bytes are content.
//
// The output may arrive in pieces of any size, so a capture file is read once,
// in chunks, without holding it twice in memory:
//   LineJoinState state;
//   FeedCapturedBytes(state, piece);   // as often as needed
//   std::string text = TakeJoinedText(state);
struct LineJoinState {
  // Every ending seen after the first content byte, as one CR. The last one is
  // dropped at the end: an ending at the very end starts no further line.
  std::string text;
  bool after_cr = false;  // the last byte was a CR, so a following LF belongs to it
};

void FeedCapturedBytes(LineJoinState& state, std::string_view bytes);

std::string TakeJoinedText(LineJoinState& state);

// The whole of `bytes` joined at once.
std::string JoinCapturedLines(std::string_view bytes);

// Whether `part` occurs in `text` as a contiguous run of bytes, case and NUL
// bytes included. An empty part is never found.
bool ContainsText(std::string_view text, std::string_view part);

}  // namespace quellmark
