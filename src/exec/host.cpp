#include "exec/host.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "exec/runner.h"
#include "exec/temp_file.h"
#include "process/console.h"
#include "process/stop.h"

namespace quellmark {
namespace {

// Discards the capture file on every way out, a stop or a failure included.
struct CaptureFileGuard {
  const CaptureFile& file;
  explicit CaptureFileGuard(const CaptureFile& reserved) : file(reserved) {}
  CaptureFileGuard(const CaptureFileGuard&) = delete;
  CaptureFileGuard& operator=(const CaptureFileGuard&) = delete;
  ~CaptureFileGuard() { DiscardCaptureFile(file); }
};

}  // namespace

std::string RunAndCapture(const std::string& command_line) {
  StopIfRequested();
  const CaptureFile capture = MakeTempFileName(".txt");
  const CaptureFileGuard guard{capture};
  if (capture.fd < 0) {
    WriteError("quellmark-daemon-setup: cannot create capture file " + capture.path + ": " +
               capture.refusal + "\n");
    return {};
  }
  const int status = RunShell(RedirectedCommandLine(command_line, capture.path));
  if (const int interrupt = InterruptingSignal(status); interrupt != 0) NoteStopSignal(interrupt);
  StopIfRequested();
  return ReadCaptureFile(capture.fd);
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void PauseMilliseconds(long milliseconds) {
  timespec remaining{};
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = (milliseconds % 1000) * 1000000L;
  StopIfRequested();
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) StopIfRequested();
}

}  // namespace quellmark
