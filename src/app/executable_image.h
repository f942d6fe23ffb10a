#pragma once

#include <cstdint>

namespace quellmark {

// Where the running executable's code lies in memory, so that code addresses
// can be told apart from library ones and made relative to the load address.
struct ExecutableImage {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

ExecutableImage CurrentExecutableImage();

}  // namespace quellmark
