# Cross-builds for macOS on Linux with zig, which bundles Apple's libc
# headers, libc++ and libSystem stubs and links Mach-O (arm64 signed ad hoc).
# It proves that the sources compile and link against a Mac's headers; it
# cannot run what it builds. scripts/build-macos.sh drives it:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/zig-macos.cmake \
#         -DQM_ZIG=/path/to/zig -DQM_MACOS_ARCH=arm64|x86_64 ...
#
# The deployment target is the project's (CMAKE_OSX_DEPLOYMENT_TARGET, set in
# CMakeLists.txt), passed to zig as the target's minimum release.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT QM_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "QM_MACOS_ARCH must be arm64 or x86_64, not '${QM_MACOS_ARCH}'")
endif()
if(NOT EXISTS "${QM_ZIG}")
  message(FATAL_ERROR "QM_ZIG must name the zig compiler (scripts/install-deps.sh installs it)")
endif()
# try_compile's projects run this file again: hand them what it reads.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_MACOS_ARCH QM_ZIG CMAKE_OSX_DEPLOYMENT_TARGET)
set(CMAKE_SYSTEM_PROCESSOR ${QM_MACOS_ARCH})
# CMake's own Darwin rules would add -arch and -isysroot, which zig takes
# from its target instead.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)

if(QM_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  set(zig_arch x86_64)
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is not set")
endif()
set(zig_target "${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")

set(CMAKE_C_COMPILER "${QM_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${QM_ZIG}" c++)
set(CMAKE_C_COMPILER_TARGET ${zig_target})
set(CMAKE_CXX_COMPILER_TARGET ${zig_target})
# zig's Mach-O linker strips sections that nothing references, without the
# regard Apple's ld has for symbols marked used (the what(1) marker, the
# information property list).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-gc-sections")

# Archives from Debian's llvm (it writes the Darwin format for Mach-O objects).
find_program(QM_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(QM_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_AR "${QM_LLVM_AR}" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${QM_LLVM_RANLIB}" CACHE FILEPATH "" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
