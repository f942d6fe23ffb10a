#pragma once

#include <string_view>

namespace quellmark {

inline constexpr std::string_view Greeting =
    "Configuring Quellmark Remote Service Daemon with parameter: ";
inline constexpr std::string_view RemoveKeyword = "REMOVE";
inline constexpr std::string_view KillKeyword = "KILL";
inline constexpr std::string_view RejectionMessage = "Incorrect parameters";

// Writes the greeting with argument 1, then carries out the one operation the
// arguments select: REMOVE or KILL as argument 1 (further arguments ignored),
// else exactly two arguments for the installation, else the rejection.
void GreetAndDispatch();

}  // namespace quellmark
