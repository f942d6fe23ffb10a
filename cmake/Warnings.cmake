# Warnings for the project's own code only; third-party test frameworks keep theirs.
# They are errors only where CMAKE_COMPILE_WARNING_AS_ERROR says so: in the
# presets and the test command, never in a user's or a packager's build, which
# the next compiler's new warning must not break.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
