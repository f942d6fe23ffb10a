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

// A capture file as MakeTempFileName reserved it.
struct CaptureFile {
  // As built from the folder's text, unresolved, for the shell's redirection.
  std::string path;
  // Open read-write on the file that was created, or -1 when the creation was
  // refused. The output is read through it, never through the name again.
  int fd = -1;
  // Why the creation was refused (strerror's text); "" when the file exists.
  std::string refusal;
};

// Reserves a fresh capture file: tries up to 1000 candidate names in the
// temporary directory, one draw each, and creates the first free one
// exclusively (read-write, mode 0600, O_EXCL|O_NOFOLLOW|O_CLOEXEC), keeping
// its descriptor. The caller discards it (DiscardCaptureFile).
//
// The directory comes from TEMP, TMP or TMPDIR only while it is safe (see
// temp_folder.h); otherwise "/tmp/" is used, if that is safe, and the tool
// says so once per run on standard error. When no safe folder is left, or the
// creation fails for any reason but a taken name, the first candidate comes
// back without a file, with the reason: its command must not run, since the
// shell would create the same predictable name without exclusivity.
// Throws Exception("No temp file name can be generated") when all are taken.
CaptureFile MakeTempFileName(std::string_view extension);

// Closes the descriptor and removes the name, but only while the name still
// names the file that was created (device and inode, a link not followed):
// whatever was put at the name in its place stays untouched. When the name
// cannot be checked or removed, one line on standard error names the file
// that is left behind.
void DiscardCaptureFile(const CaptureFile& file);

}  // namespace quellmark
