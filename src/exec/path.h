#pragma once

#include <string>

namespace quellmark {

// Joins a directory and a file name with a one-character separator, adding or
// dropping exactly one separator at the seam. Either side may be empty.
std::string JoinPath(const std::string& directory, const std::string& name,
                     const std::string& separator);

}  // namespace quellmark
