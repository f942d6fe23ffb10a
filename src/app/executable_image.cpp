#include "app/executable_image.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <mach-o/loader.h>

#include <cstring>
#else
// Placed by the linker at the start of the image and the end of its code.
extern "C" const char
    __executable_start[];  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char etext[];
#endif

namespace quellmark {

#if defined(__APPLE__)
namespace {

// The __TEXT segment's size, read from the image's own load commands. The
// header is the segment's first byte, so no slide enters the sum. Only
// <mach-o/dyld.h> and <mach-o/loader.h> are used: every SDK has them, where
// getsect.h and the linker's __mh_execute_header are not in every toolchain
// that builds for a Mac.
std::uintptr_t TextSegmentSize(const mach_header_64* header) {
  const auto* command = reinterpret_cast<const load_command*>(header + 1);
  for (std::uint32_t index = 0; index < header->ncmds; ++index) {
    if (command->cmd == LC_SEGMENT_64) {
      const auto* segment = reinterpret_cast<const segment_command_64*>(command);
      if (std::strncmp(segment->segname, SEG_TEXT, sizeof segment->segname) == 0) {
        return static_cast<std::uintptr_t>(segment->vmsize);
      }
    }
    command = reinterpret_cast<const load_command*>(reinterpret_cast<const char*>(command) +
                                                    command->cmdsize);
  }
  return 0;
}

}  // namespace

ExecutableImage CurrentExecutableImage() {
  // Image 0 is the main executable on every Mac; both architectures built
  // for are 64-bit.
  const auto* header = reinterpret_cast<const mach_header_64*>(_dyld_get_image_header(0));
  if (header == nullptr) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(header);
  return {start, start + TextSegmentSize(header)};
}
#else
ExecutableImage CurrentExecutableImage() {
  return {reinterpret_cast<std::uintptr_t>(__executable_start),
          reinterpret_cast<std::uintptr_t>(etext)};
}
#endif

}  // namespace quellmark
