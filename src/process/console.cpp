#include "process/console.h"

#include <unistd.h>

#include <cstdio>

namespace quellmark {
namespace {

void SetBuffering(std::FILE* stream) {
  static_cast<void>(
      std::setvbuf(stream, nullptr, ::isatty(::fileno(stream)) != 0 ? _IOLBF : _IOFBF, BUFSIZ));
}

}  // namespace

void PrepareConsole() {
  SetBuffering(stdout);
  SetBuffering(stderr);
}

void WriteLine(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
  static_cast<void>(std::fputc('\n', stdout));
}

void WriteError(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

void FlushConsole() {
  static_cast<void>(std::fflush(stdout));
  static_cast<void>(std::fflush(stderr));
}

}  // namespace quellmark
