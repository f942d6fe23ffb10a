#pragma once

#include <string_view>

namespace quellmark {

// The tool's own diagnostics: a line on standard error after the tool's name,
// so that an installer log tells them from what the commands said. Every
// diagnostic goes through here; nothing else spells the prefix.
void SayDiagnostic(std::string_view what);

// As SayDiagnostic, but a line already said in this run is not said again: a
// condition met by every command (an unsafe temporary folder) is named once
// per run, not once per command. The lines said belong to the process.
void SayDiagnosticOnce(std::string_view what);

}  // namespace quellmark
