// The path a held program file is started by on Windows: the name the
// system gives the open handle (GetFinalPathNameByHandleW, normalised, as a
// DOS path), with every directory link, junction and short name resolved,
// reduced to a plain drive path ("C:\\dir\\setup.exe"). Windows only.
#ifndef KESTREL_ACTIONS_FINAL_PATH_WIN_H_
#define KESTREL_ACTIONS_FINAL_PATH_WIN_H_

#include <cstdint>
#include <string>

#include "trust/code_signature.h"

// False, with errorCode set, when the system cannot name the file or names
// it other than by a drive letter (a network share: ERROR_BAD_PATHNAME).
bool finalPathOfHeldFile(OpenFileRef file, std::wstring& path, uint32_t& errorCode);

#endif  // KESTREL_ACTIONS_FINAL_PATH_WIN_H_
