// Forced into the clang build on Linux (-include, CMakePresets.json): the
// sigset functions become function-like macros, as Apple's <signal.h> makes
// them, so that a call a Mac's headers reject, ::sigemptyset(&set), fails to
// compile here too. glibc declares plain functions, which accept it.
#pragma once

#include <signal.h>

#define sigemptyset(set) (sigemptyset)(set)
#define sigfillset(set) (sigfillset)(set)
#define sigaddset(set, signal_number) (sigaddset)(set, signal_number)
#define sigdelset(set, signal_number) (sigdelset)(set, signal_number)
#define sigismember(set, signal_number) (sigismember)(set, signal_number)
