#include "exec/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "exec/error.h"
#include "exec/path.h"

namespace quellmark {
namespace {

std::mt19937& NameGenerator() {
  // The fixed seed is deliberate: every run tries the same names in the same
  // order. Exclusive creation, not unpredictability, keeps the files safe.
  static std::mt19937 generator(0);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  return generator;
}

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

enum class Creation { kCreated, kTaken, kRefused };

Creation CreateExclusively(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return Creation::kCreated;
  }
  return errno == EEXIST ? Creation::kTaken : Creation::kRefused;
}

}  // namespace

std::string ChooseTempDirectory(const char* temp, const char* tmp, const char* tmpdir) {
  std::string directory = IsSet(temp) ? temp : IsSet(tmp) ? tmp : IsSet(tmpdir) ? tmpdir : "/tmp/";
  if (directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory;
}

std::string TempDirectory() {
  return ChooseTempDirectory(std::getenv("TEMP"), std::getenv("TMP"), std::getenv("TMPDIR"));
}

std::uint32_t ScaleDraw(std::uint32_t draw, std::uint32_t bound) {
  constexpr std::uint64_t kTwoToThe32 = 0x100000000ULL;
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

std::string MakeTempFileName(std::string_view extension) {
  const std::string directory = TempDirectory();
  for (int attempt = 1; attempt <= TempFileAttempts; ++attempt) {
    const std::uint32_t number = NextTempNameNumber();
    std::string path = JoinPath(directory, TempFileCandidate(number, attempt, extension), "/");
    if (CreateExclusively(path) != Creation::kTaken) return path;
  }
  throw Exception("No temp file name can be generated");
}

}  // namespace quellmark
