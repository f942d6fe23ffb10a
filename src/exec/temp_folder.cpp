// realpath() and the sticky bit are X/Open System Interfaces: macOS offers them
// as they are, a strict POSIX build on Linux only when asked.
#if !defined(__APPLE__) && !defined(_XOPEN_SOURCE)
#define _XOPEN_SOURCE 700  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

#include "exec/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace quellmark {
namespace {

// realpath(3) with a buffer of its own choosing, as POSIX 2008 allows.
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

std::string ParentFolder(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

}  // namespace

std::string FolderRuleBreach(std::string_view folder, uid_t owner, mode_t mode,
                             uid_t effective_user) {
  std::string reason(folder);
  if (owner != 0 && owner != effective_user) {
    return reason + " is owned by user " + std::to_string(owner);
  }
  const bool writable_by_others = (mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable_by_others && (mode & S_ISVTX) == 0) {
    return reason + " is writable by group or others and not sticky";
  }
  return {};
}

std::string UnsafeTempFolderReason(const std::string& directory) {
  std::string folder = RealPath(directory);
  struct stat info {};
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  const uid_t effective_user = ::geteuid();
  for (;;) {
    if (::lstat(folder.c_str(), &info) != 0) return folder + " cannot be examined";
    std::string breach = FolderRuleBreach(folder, info.st_uid, info.st_mode, effective_user);
    if (!breach.empty()) return breach;
    if (folder == "/") return {};
    folder = ParentFolder(folder);
  }
}

}  // namespace quellmark
