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
  KeepArguments(argc, argv);
  SecureProcessStart();
  InstallStopHandlers();
  PrepareConsole();
  int status = NormalExitStatus;
  try {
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
