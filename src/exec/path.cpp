/*
 * Joins two path parts by comparing the characters at the seam.
 */
#include "exec/path.h"

namespace quellmark {

std::string JoinPath(const std::string& directory, const std::string& name,
                     const std::string& separator) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  const char sep = separator.empty() ? '/' : separator.front();
  const bool directory_ends = directory.back() == sep;
  const bool name_starts = name.front() == sep;
  // "a/" and "/b" give "a/b": the directory's separator is dropped and the name's is kept.
  if (directory_ends && name_starts) return directory.substr(0, directory.size() - 1) + name;
  if (directory_ends || name_starts) return directory + name;
  return directory + sep + name;
}

}  // namespace quellmark
