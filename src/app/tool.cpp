#include "app/tool.h"

#include <exception>

#include "app/dispatch.h"
#include "app/failure_report.h"
#include "process/arguments.h"
#include "process/console.h"
#include "process/startup.h"

namespace quellmark {

int RunTool(int argc, const char* const* argv) {
  KeepArguments(argc, argv);
  SecureProcessStart();
  PrepareConsole();
  int status = NormalExitStatus;
  try {
    GreetAndDispatch();
  } catch (...) {
    ReportFailure(std::current_exception());
    status = FailureExitStatus;
  }
  FlushConsole();
  return status;
}

}  // namespace quellmark
