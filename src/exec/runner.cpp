#include "exec/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "exec/captured_output.h"
#include "exec/shell_word.h"
#include "exec/temp_file.h"

namespace quellmark {
namespace {

constexpr std::size_t ReadChunkSize = std::size_t{1} << 16U;

// Reads and joins the whole file; a read error ends the text where it stands.
std::string ReadCaptureFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};

  LineJoinState state;
  // The joined text is never longer than the file, so one reservation keeps
  // the peak memory near the output's own size.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    state.text.reserve(static_cast<std::size_t>(info.st_size));
  }
  // Left uninitialised: only what read() fills is looked at.
  std::array<char, ReadChunkSize> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    FeedCapturedBytes(state, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return TakeJoinedText(state);
}

// Deletes the capture file on every way out, a failure in between included.
struct CaptureFileRemover {
  const std::string& path;
  explicit CaptureFileRemover(const std::string& capture_path) : path(capture_path) {}
  CaptureFileRemover(const CaptureFileRemover&) = delete;
  CaptureFileRemover& operator=(const CaptureFileRemover&) = delete;
  ~CaptureFileRemover() { ::unlink(path.c_str()); }
};

}  // namespace

int RunShell(const std::string& command_line) {
  // Handing fixed command lines to the shell is this tool's job; every value
  // from outside is quoted as one shell word by the caller.
  return std::system(command_line.c_str());  // NOLINT(cert-env33-c)
}

std::string RunAndCapture(const std::string& command_line) {
  const std::string capture_path = MakeTempFileName(".txt");
  const CaptureFileRemover remover{capture_path};
  RunShell(command_line + " >" + QuoteShellWord(capture_path));
  return ReadCaptureFile(capture_path);
}

}  // namespace quellmark
