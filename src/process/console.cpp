#include "process/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace quellmark {
namespace {

// The block size of a stream that is not a terminal, as stdio's BUFSIZ.
constexpr std::size_t BlockSize = 8192;

struct Stream {
  int fd;
  bool line_at_a_time = false;
  std::string pending;
};

// The two standard streams belong to the process; nothing else writes to them.
Stream& StandardOutput() {
  static Stream stream{STDOUT_FILENO, false, {}};
  return stream;
}

Stream& StandardError() {
  static Stream stream{STDERR_FILENO, false, {}};
  return stream;
}

// How long to wait before trying again where poll(2) cannot tell: macOS's poll
// answers POLLNVAL for a terminal at once, since it does not support devices.
constexpr long RetryPauseNanoseconds = 10L * 1000 * 1000;

void PauseBeforeRetry() {
  timespec pause{0, RetryPauseNanoseconds};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Waits until `fd` may take more bytes. False when it never will: the reader
// is gone (POLLERR), which the next write would say as EPIPE anyway. Where
// poll cannot wait for this descriptor (POLLNVAL on a macOS terminal, or poll
// itself failing), a short pause stands in for it, so the writer neither
// spins nor gives up.
bool WaitUntilWritable(int fd) {
  pollfd request{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&request, 1, -1);
    if (ready > 0 && (request.revents & POLLNVAL) == 0) return (request.revents & POLLERR) == 0;
    if (ready < 0 && errno == EINTR) continue;
    PauseBeforeRetry();
    return true;
  }
}

// Writes all of `bytes`, or gives up at the first error that waiting cannot
// cure.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const bool would_block = errno == EAGAIN || errno == EWOULDBLOCK;
    if (errno != EINTR && !(would_block && WaitUntilWritable(fd))) return;
  }
}

void Flush(Stream& stream) {
  WriteAll(stream.fd, stream.pending);
  stream.pending.clear();
}

void Append(Stream& stream, std::string_view text) {
  if (stream.line_at_a_time) {
    stream.pending.append(text);
    const std::size_t last_line_end = stream.pending.rfind('\n');
    if (last_line_end == std::string::npos) return;
    WriteAll(stream.fd, std::string_view(stream.pending).substr(0, last_line_end + 1));
    stream.pending.erase(0, last_line_end + 1);
    return;
  }
  if (stream.pending.size() + text.size() < BlockSize) {
    stream.pending.append(text);
    return;
  }
  // A large text goes out directly, never copied: the captured output of a
  // command may be as large as memory allows.
  Flush(stream);
  if (text.size() < BlockSize) {
    stream.pending.append(text);
  } else {
    WriteAll(stream.fd, text);
  }
}

}  // namespace

void PrepareConsole() {
  for (Stream* stream : {&StandardOutput(), &StandardError()}) {
    stream->line_at_a_time = ::isatty(stream->fd) != 0;
    stream->pending.reserve(BlockSize);
  }
}

void WriteOutput(std::string_view text) { Append(StandardOutput(), text); }

void WriteError(std::string_view text) { Append(StandardError(), text); }

void WriteUnbuffered(int fd, std::string_view bytes) { WriteAll(fd, bytes); }

void FlushConsole() {
  Flush(StandardOutput());
  Flush(StandardError());
}

}  // namespace quellmark
