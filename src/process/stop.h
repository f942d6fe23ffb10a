#pragma once

namespace quellmark {

// How a run ends early on SIGTERM, SIGHUP, SIGINT or SIGQUIT: the handlers only
// note the signal; the code that notices it throws a StopRequest, which
// unwinds the procedures (their scope guards delete the capture file) up to
// the entry point. There the console is flushed and the tool ends by the same
// signal with its default action, so the caller sees how the run ended. A
// stop is not a failure: no report, never status 217.
struct StopRequest {
  int signal_number;
};

// Installs the stop handlers, except for a stop signal the caller left
// ignored, which stays ignored, and a SIGPIPE handler that does nothing: a
// write to a reader that went away then fails and is ignored instead of
// ending the run, while the commands, for which a caught signal is reset at
// exec, still start with SIGPIPE's default action.
void InstallStopHandlers();

// Records a stop that reached the tool another way: system() ignores SIGINT
// and SIGQUIT while its command runs, so a command ended by one of them is
// how an interrupt key pressed at that moment shows.
void NoteStopSignal(int signal_number);

// The signal that asked the run to stop, or 0.
int PendingStopSignal();

// Throws StopRequest when a stop signal arrived.
void StopIfRequested();

// Ends the process by `signal_number` with its default action. Returns only
// if the signal does not end it, which the stop signals always do.
void EndBySignal(int signal_number);

}  // namespace quellmark
