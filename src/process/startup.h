#pragma once

namespace quellmark {

// What root tools do before they open any file: a closed standard descriptor
// (0, 1 or 2) is opened on /dev/null, so no file the tool opens later can
// stand in for it, and the file-creation mask gains 022, so nothing the
// commands create as root is writable by others.
void SecureProcessStart();

}  // namespace quellmark
