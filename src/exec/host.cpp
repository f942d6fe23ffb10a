/*
 * Runs shell commands and returns their captured output, tests paths, clears copy targets and
 * pauses. A capture file is reserved first, written by the shell through its path, read back
 * through the descriptor kept since the reservation, and discarded by a guard as the call ends.
 * Stop requests are checked before and after the command and around sleeps.
 */
#include "exec/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "exec/runner.h"
#include "exec/temp_file.h"
#include "process/diagnostic.h"
#include "process/stop.h"

namespace quellmark {
namespace {

// Discards the capture file on every way out, a stop or a failure included.
struct CaptureFileGuard {
  // Only a reference, so the CaptureFile must be declared before the guard and outlive it.
  const CaptureFile& file;
  explicit CaptureFileGuard(const CaptureFile& reserved) : file(reserved) {}
  CaptureFileGuard(const CaptureFileGuard&) = delete;
  CaptureFileGuard& operator=(const CaptureFileGuard&) = delete;
  ~CaptureFileGuard() {
    try {
      DiscardCaptureFile(file);
    } catch (const std::bad_alloc&) {
      // The file is closed; with no memory left to say what was left behind,
      // the failure under way is what the entry point reports.
    }
  }
};

}  // namespace

std::string RunAndCapture(const std::string& command_line) {
  StopIfRequested();
  const CaptureFile capture = MakeTempFileName(".txt");
  const CaptureFileGuard guard{capture};
  if (capture.fd < 0) {
    SayDiagnostic("cannot create capture file " + capture.path + ": " + capture.refusal);
    return {};
  }
  const std::string redirected = RedirectedCommandLine(command_line, capture.path);
  // A status of 127 is judged by errno, so a stale ENOENT would make a command that merely exited
  // with 127 look like a failed start.
  errno = 0;
  const int status = RunShell(redirected);
  if (const int failure = ShellStartFailure(status, errno); failure != 0) {
    SayDiagnostic("cannot run " + command_line + ": " + std::strerror(failure));
  }
  // Noted before the check that follows, which would otherwise miss it.
  if (const int interrupt = InterruptingSignal(status); interrupt != 0) NoteStopSignal(interrupt);
  StopIfRequested();
  CaptureText captured = ReadCaptureFile(capture.fd);
  if (!captured.failure.empty()) {
    SayDiagnostic("cannot read capture file " + capture.path + ": " + captured.failure);
  }
  // A member is not moved implicitly on return; without std::move the whole text would be copied.
  return std::move(captured.text);
}

bool PathExists(const std::string& path) {
  int status = 0;
  do {
    status = ::access(path.c_str(), F_OK);
  } while (status != 0 && errno == EINTR);
  if (status == 0) return true;
  if (errno != ENOENT && errno != ENOTDIR) {
    SayDiagnostic("cannot tell whether " + path + " exists: " + std::strerror(errno) +
                  "; taking it as absent");
  }
  return false;
}

void ClearCopyDestination(const std::string& source, const std::string& destination) {
  struct stat from {};
  struct stat to {};
  if (::stat(source.c_str(), &from) != 0 || !S_ISREG(from.st_mode)) return;
  if (::lstat(destination.c_str(), &to) != 0 || !S_ISREG(to.st_mode)) return;
  // Two names of one file, perhaps the same path: unlinking could destroy the source before it is
  // copied.
  if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) return;
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    SayDiagnostic("cannot remove " + destination +
                  " before copying over it: " + std::strerror(errno));
  }
}

void PauseMilliseconds(long milliseconds) {
  timespec remaining{};
  remaining.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000000 ns, since nanosleep rejects a full second here.
  remaining.tv_nsec = (milliseconds % 1000) * 1000000L;
  StopIfRequested();
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) StopIfRequested();
}

}  // namespace quellmark
