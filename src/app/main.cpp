#include "app/tool.h"
#include "qm_version.h"

#if defined(__APPLE__)
#include <array>
#include <cstddef>

#include "qm_info_plist.h"
#endif

// The what(1) marker, from the project's one version number: `what` and
// `strings` find the tool's name and version in the binary.
// A C array, so that the bytes stand in the binary as one string.
[[gnu::used]] static const char WhatString[] =  // NOLINT(modernize-avoid-c-arrays)
    "@(#)quellmark-daemon-setup " QM_VERSION;

#if defined(__APPLE__)
namespace {

using quellmark::InfoPlistText;

// The property list's bytes without the literal's terminating NUL, as the
// linker's -sectcreate would place the file.
constexpr std::array<char, InfoPlistText.size()> InfoPlistBytes() {
  std::array<char, InfoPlistText.size()> bytes{};
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = InfoPlistText[index];
  return bytes;
}

}  // namespace

// Placed by the compiler rather than by the linker's -sectcreate, which not
// every linker that builds for a Mac takes.
[[gnu::used, gnu::section("__TEXT,__info_plist")]] static constexpr auto InfoPlist =
    InfoPlistBytes();
#endif

int main(int argc, char** argv) { return quellmark::RunTool(argc, argv); }
