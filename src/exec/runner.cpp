#include "exec/runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "exec/captured_output.h"
#include "exec/shell_word.h"

namespace quellmark {
namespace {

constexpr std::size_t ReadChunkSize = std::size_t{1} << 16U;

}  // namespace

int RunShell(const std::string& command_line) {
  // Handing fixed command lines to the shell is this tool's job; every value
  // from outside is quoted as one shell word by the caller.
  return std::system(command_line.c_str());  // NOLINT(cert-env33-c)
}

std::string RedirectedCommandLine(const std::string& command_line,
                                  const std::string& capture_path) {
  return command_line + " >" + QuoteShellWord(capture_path);
}

int ShellStartFailure(int shell_status, int error_number) {
  if (shell_status == -1) return error_number != 0 ? error_number : ECHILD;
  const bool glibc_spawn_failure = WIFEXITED(shell_status) && WEXITSTATUS(shell_status) == 127;
  if (!glibc_spawn_failure) return 0;
  return error_number == EINTR || error_number == ENOSYS ? 0 : error_number;
}

int InterruptingSignal(int shell_status) {
  if (shell_status == -1 || !WIFSIGNALED(shell_status)) return 0;
  const int signal_number = WTERMSIG(shell_status);
  return signal_number == SIGINT || signal_number == SIGQUIT ? signal_number : 0;
}

CaptureText ReadCaptureFile(int fd) {
  struct stat info {};
  int status = 0;
  do {
    status = ::fstat(fd, &info);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return {{}, std::strerror(errno)};
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(info.st_size);
  LineJoinState state;
  // The joined text is never longer than the file, so one reservation keeps
  // the peak memory near the output's own size.
  state.text.reserve(size);
  // Left uninitialised: only what pread() fills is looked at.
  std::array<char, ReadChunkSize> chunk;
  std::size_t offset = 0;
  std::string failure;
  while (offset < size) {
    const std::size_t wanted = std::min(chunk.size(), size - offset);
    const ssize_t got = ::pread(fd, chunk.data(), wanted, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = std::strerror(errno);
    // 0 before the size fstat gave: the file shrank; what is left is the text.
    if (got <= 0) break;
    FeedCapturedBytes(state, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::size_t>(got);
  }
  return {TakeJoinedText(state), std::move(failure)};
}

}  // namespace quellmark
