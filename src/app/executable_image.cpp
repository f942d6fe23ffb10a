#include "app/executable_image.h"

#if defined(__APPLE__)
#include <mach-o/getsect.h>
#include <mach-o/ldsyms.h>
#endif

#if !defined(__APPLE__)
// Placed by the linker at the start of the image and the end of its code.
extern "C" const char
    __executable_start[];  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char etext[];
#endif

namespace quellmark {

ExecutableImage CurrentExecutableImage() {
#if defined(__APPLE__)
  const auto start = reinterpret_cast<std::uintptr_t>(&_mh_execute_header);
  unsigned long text_size = 0;
  getsegmentdata(&_mh_execute_header, "__TEXT", &text_size);
  return {start, start + text_size};
#else
  return {reinterpret_cast<std::uintptr_t>(__executable_start),
          reinterpret_cast<std::uintptr_t>(etext)};
#endif
}

}  // namespace quellmark
