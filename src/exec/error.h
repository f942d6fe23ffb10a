#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellmark {

// The tool's own failure. It remembers the code addresses of the call chain
// that raised it, innermost first, so the entry point can report where the
// failure came from after the stack has been unwound.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);

  [[nodiscard]] const std::vector<std::uintptr_t>& CallChain() const noexcept {
    return call_chain_;
  }

 private:
  std::vector<std::uintptr_t> call_chain_;
};

}  // namespace quellmark
