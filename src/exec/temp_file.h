#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmark {

inline constexpr std::string_view TempFilePrefix = "QMTEMP";
inline constexpr int TempFileAttempts = 1000;
inline constexpr std::uint32_t TempNameNumberBound = 100000;

// The temporary directory from the first non-empty of TEMP, TMP and TMPDIR
// (null for unset), else "/tmp/"; always ending in "/" or "\".
std::string ChooseTempDirectory(const char* temp, const char* tmp, const char* tmpdir);

// The same, read from the environment.
std::string TempDirectory();

// A number below `bound` from one 32-bit draw: the upper half of draw * bound.
std::uint32_t ScaleDraw(std::uint32_t draw, std::uint32_t bound);

// The next number of the process-wide name sequence: MT19937 seeded with 0 on
// first use and never reseeded, so every run draws the same sequence.
std::uint32_t NextTempNameNumber();

// "QMTEMP<number>-1-<attempt><extension>"; 1 is the number of the tool's only thread.
std::string TempFileCandidate(std::uint32_t number, int attempt, std::string_view extension);

// Reserves a fresh capture file: tries up to 1000 candidate names in the
// temporary directory, one draw each, and creates the first free one
// exclusively (mode 0600, never through a symbolic link), empty and closed.
// Returns its path; the caller deletes it. When the directory refuses the
// creation for any reason but a taken name, the path comes back without a file.
// Throws Exception("No temp file name can be generated") when all are taken.
std::string MakeTempFileName(std::string_view extension);

}  // namespace quellmark
