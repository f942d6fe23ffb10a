#include "app/tool.h"

#include <exception>

#include "app/dispatch.h"
#include "app/failure_report.h"
#include "process/arguments.h"
#include "process/console.h"
#include "process/startup.h"
#include "process/stop.h"

namespace quellmark {

int RunTool(int argc, const char* const* argv) {
  int status = NormalExitStatus;
  // Start-up allocates too (the kept arguments, the list of inherited
  // descriptors, the console's buffers): a failure there is reported like
  // any other, never left to std::terminate.
  try {
    KeepArguments(argc, argv);
    SecureProcessStart();
    InstallStopHandlers();
    PrepareConsole();
    GreetAndDispatch();
    StopIfRequested();
  } catch (const StopRequest&) {
    // Not a failure: the procedures have unwound; the signal ends the run below.
  } catch (...) {
    ReportFailure(std::current_exception());
    status = FailureExitStatus;
  }
  FlushConsole();
  if (const int signal_number = PendingStopSignal(); signal_number != 0) {
    EndBySignal(signal_number);
    return 128 + signal_number;  // as a shell reports it, should the signal not end us
  }
  return status;
}

}  // namespace quellmark
