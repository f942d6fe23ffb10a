// Line joining against a small, separate model of the rules, and fed in two
// pieces against fed whole. The first input byte picks the split point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exec/captured_output.h"

namespace {

// Lines end at LF, CR, or CR LF; bytes after the last ending are a last line.
std::vector<std::string> ModelLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string ModelJoin(const std::vector<std::string>& lines) {
  std::string result;
  for (const std::string& line : lines) {
    if (result.empty()) {
      result = line;
    } else {
      result += '\r';
      result += line;
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split_seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string expected = ModelJoin(ModelLines(bytes));
  const std::string joined = quellmark::JoinCapturedLines(bytes);
  if (joined != expected) std::abort();
  if (!joined.empty() && joined.front() == '\r') std::abort();

  const std::size_t cut = bytes.empty() ? 0 : split_seed % (bytes.size() + 1);
  quellmark::LineJoinState state;
  quellmark::FeedCapturedBytes(state, bytes.substr(0, cut));
  quellmark::FeedCapturedBytes(state, bytes.substr(cut));
  if (quellmark::TakeJoinedText(state) != expected) std::abort();
  return 0;
}
