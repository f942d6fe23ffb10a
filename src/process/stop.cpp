#include "process/stop.h"

#include <array>
#include <csignal>

namespace quellmark {
namespace {

// The one piece of state a signal handler may touch.
volatile std::sig_atomic_t pending_stop_signal = 0;

constexpr std::array StopSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

extern "C" void NoteSignal(int signal_number) {
  if (pending_stop_signal == 0) pending_stop_signal = signal_number;
}

extern "C" void IgnoreBrokenPipe(int /*signal_number*/) {}

void Catch(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // Unqualified throughout: Apple's <signal.h> makes the sigset functions
  // function-like macros, which a qualified name (::sigemptyset) defeats.
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR, so waits notice the stop.
  action.sa_flags = 0;
  static_cast<void>(::sigaction(signal_number, &action, nullptr));
}

// A stop signal that the caller ignored (nohup, a shell's background job) stays
// ignored, for the tool and its commands alike.
bool IsIgnored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void InstallStopHandlers() {
  for (const int signal_number : StopSignals) {
    if (!IsIgnored(signal_number)) Catch(signal_number, NoteSignal);
  }
  Catch(SIGPIPE, IgnoreBrokenPipe);
}

void NoteStopSignal(int signal_number) { NoteSignal(signal_number); }

int PendingStopSignal() { return pending_stop_signal; }

void StopIfRequested() {
  const int signal_number = pending_stop_signal;
  if (signal_number != 0) throw StopRequest{signal_number};
}

void EndBySignal(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  static_cast<void>(::sigaction(signal_number, &action, nullptr));
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &only, nullptr));
  static_cast<void>(::raise(signal_number));
}

}  // namespace quellmark
