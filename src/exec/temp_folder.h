#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quellmark {

// Capture files are written by root's shell through their names, so the
// folder that holds them must be one that only root (or the tool's own
// effective user) can change: anyone else who may rename entries there could
// swap a capture file for a link between the exclusive creation and the
// shell's redirection.

// The rule for one folder: owned by root or `effective_user`, and not writable
// by group or others unless the sticky bit keeps them from renaming what is
// not theirs. Returns why `folder` breaks it, or "" when it does not.
std::string FolderRuleBreach(std::string_view folder, uid_t owner, mode_t mode,
                             uid_t effective_user);

// Why the temporary folder `directory` (as the environment names it) is not
// safe: the first breach of the rule on the real folder it names, symbolic
// links resolved, or on any folder above it up to "/". "" when it is safe,
// and also when it does not exist or is not a folder: creating a file there
// fails anyway, and that refusal is handled where the file is created.
std::string UnsafeTempFolderReason(const std::string& directory);

}  // namespace quellmark
