#pragma once

namespace quellmark {

// What root tools do before they open any file:
//   - a closed standard descriptor (0, 1 or 2) is opened on /dev/null, so no
//     file the tool opens later can stand in for it;
//   - every descriptor above 2 that the caller left open is marked
//     close-on-exec: the tool keeps it, root's commands never get it;
//   - the file-creation mask gains 022, so nothing the commands create as
//     root is writable by others.
void SecureProcessStart();

}  // namespace quellmark
