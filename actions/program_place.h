// Whether the place a held program lies in may be trusted: who, besides the
// administrator, could change the folders that lead to it, or the file.
//
// Linux: the path the kernel gives for the held file is walked from "/";
// every folder on the way, every link followed and the file itself must be
// owned by root or by the client's own user, and no folder may be writable
// by its group or by others unless it has the sticky bit (/tmp). So a
// program in the user's own Downloads folder is fine, one in a folder
// another user owns or can write is refused: that user could swap what the
// program finds beside itself, or the folder, while it runs as root.
//
// Windows: the folders' access lists are not examined here; the held file
// keeps its name bound and the working folder is taken from the held handle.
//
// Main thread; nothing is logged (the caller logs `problem`).
#ifndef KESTREL_ACTIONS_PROGRAM_PLACE_H_
#define KESTREL_ACTIONS_PROGRAM_PLACE_H_

#include <string>

class ExecutableLock;

// clientUser is the user the client runs as, as util::PinnedProcess::user()
// gives it (Linux: the decimal user id); empty allows the administrator only.
// False, with problem set, when the place may not be trusted or cannot be
// examined.
bool checkProgramPlace(const ExecutableLock& lock,
                       const std::wstring& clientUser,
                       std::wstring& problem);

#endif  // KESTREL_ACTIONS_PROGRAM_PLACE_H_
