/*
 * Picks a temporary folder, reserves a capture file there and later discards it. MakeTempFileName
 * settles the folder once, then for each attempt draws a number from the shared generator and
 * tries an exclusive creation, moving on only when the name is taken. The generator's state
 * outlives the call, so a later reservation continues the sequence instead of restarting it. The
 * CaptureFile returned carries the path and descriptor that DiscardCaptureFile needs.
 */
#include "exec/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "exec/error.h"
#include "exec/path.h"
#include "exec/temp_folder.h"
#include "process/diagnostic.h"

namespace quellmark {
namespace {

std::mt19937& NameGenerator() {
  // The fixed seed is deliberate: every run tries the same names in the same
  // order. Exclusive creation, not unpredictability, keeps the files safe.
  static std::mt19937 generator(0);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  return generator;
}

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// Sets `file.fd`, or `file.refusal`; false only when the name is taken.
bool CreateExclusively(CaptureFile& file) {
  int fd = -1;
  do {
    fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    file.fd = fd;
    return true;
  }
  if (errno == EEXIST) return false;
  file.refusal = std::strerror(errno);
  // A refusal ends the search as a success does; fd is still -1, which tells the two apart.
  return true;
}

constexpr const char* SafeFallbackFolder = "/tmp/";
constexpr const char* NoSafeFolder = "no safe temporary folder";

struct TempFolder {
  std::string directory;
  bool safe;
};

// The environment's folder while it is safe, else /tmp/, which may be unsafe too.
TempFolder ChooseSafeTempFolder() {
  std::string chosen = TempDirectory();
  const std::string reason = UnsafeTempFolderReason(chosen);
  if (reason.empty()) return {std::move(chosen), true};
  const std::string fallback_reason = UnsafeTempFolderReason(SafeFallbackFolder);
  const bool fallback_safe = fallback_reason.empty();
  // Named once per run, not once per command.
  SayDiagnosticOnce("not using temporary folder " + chosen + ": " + reason +
                    (fallback_safe ? "; using /tmp/ instead" : ""));
  // When the environment already chose /tmp/, the line above has named it and its reason.
  if (!fallback_safe && chosen != SafeFallbackFolder) {
    SayDiagnosticOnce("not using temporary folder /tmp/: " + fallback_reason);
  }
  return {SafeFallbackFolder, fallback_safe};
}

}  // namespace

std::string ChooseTempDirectory(const char* temp, const char* tmp, const char* tmpdir) {
  std::string directory = IsSet(temp) ? temp : IsSet(tmp) ? tmp : IsSet(tmpdir) ? tmpdir : "/tmp/";
  // back() needs a non-empty string: IsSet rejects empty values and the fallback is not empty.
  if (directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory;
}

std::string TempDirectory() {
  return ChooseTempDirectory(std::getenv("TEMP"), std::getenv("TMP"), std::getenv("TMPDIR"));
}

std::uint32_t ScaleDraw(std::uint32_t draw, std::uint32_t bound) {
  constexpr std::uint64_t kTwoToThe32 = 0x100000000ULL;
  // Widened to 64 bits because the product can exceed 32. With a bound of 100000, a draw of
  // 2147483648 gives 50000 and the largest draw, 4294967295, gives 99999.
  return static_cast<std::uint32_t>(std::uint64_t{draw} * bound / kTwoToThe32);
}

std::uint32_t NextTempNameNumber() {
  return ScaleDraw(static_cast<std::uint32_t>(NameGenerator()()), TempNameNumberBound);
}

std::string TempFileCandidate(std::uint32_t number, int attempt, std::string_view extension) {
  std::string name(TempFilePrefix);
  name += std::to_string(number);
  name += "-1-";
  name += std::to_string(attempt);
  name += extension;
  return name;
}

CaptureFile MakeTempFileName(std::string_view extension) {
  const TempFolder folder = ChooseSafeTempFolder();
  for (int attempt = 1; attempt <= TempFileAttempts; ++attempt) {
    const std::uint32_t number = NextTempNameNumber();
    CaptureFile file;
    file.path = JoinPath(folder.directory, TempFileCandidate(number, attempt, extension), "/");
    // Tested after the path is built, so the caller can still name the file in its message.
    if (!folder.safe) {
      file.refusal = NoSafeFolder;
      return file;
    }
    if (CreateExclusively(file)) return file;
  }
  throw Exception("No temp file name can be generated");
}

void DiscardCaptureFile(const CaptureFile& file) {
  if (file.fd < 0) return;
  struct stat created {};
  struct stat named {};
  int left_because = 0;
  if (::fstat(file.fd, &created) != 0) {
    left_because = errno;
  } else {
    const bool checked = ::lstat(file.path.c_str(), &named) == 0;
    // The descriptor is still open here, so the inode number cannot have passed to a new file and
    // a match means the same file.
    const bool ours = checked && created.st_dev == named.st_dev && created.st_ino == named.st_ino;
    // errno comes from whichever call failed, lstat or unlink. A name that now belongs to another
    // file reaches neither branch and is left without a message.
    if (!checked || (ours && ::unlink(file.path.c_str()) != 0)) {
      // ENOENT: gone from its name already, so nothing of ours is left there.
      left_because = errno == ENOENT ? 0 : errno;
    }
  }
  static_cast<void>(::close(file.fd));
  // Uses the saved number, since close may have changed errno.
  if (left_because != 0) {
    SayDiagnostic("capture file " + file.path + " is left behind: " + std::strerror(left_because));
  }
}

}  // namespace quellmark
