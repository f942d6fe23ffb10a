#include "process/console.h"

#include <unistd.h>

#include <cstdio>

namespace quellmark {
namespace {

void SetBuffering(std::FILE* stream) {
  std::setvbuf(stream, nullptr, ::isatty(::fileno(stream)) != 0 ? _IOLBF : _IOFBF, BUFSIZ);
}

}  // namespace

void PrepareConsole() {
  SetBuffering(stdout);
  SetBuffering(stderr);
}

void WriteLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void WriteError(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void FlushConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace quellmark
