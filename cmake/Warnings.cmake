# Warnings for the project's own code only; third-party test frameworks keep theirs.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(QM_WARNINGS_AS_ERRORS)
  target_compile_options(qm_warnings INTERFACE -Werror)
endif()
