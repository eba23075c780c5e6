/*
 * Names a held file by the path it is started from: asks the system for the handle's normalised
 * DOS final name, growing the buffer until the name fits, and keeps it only when
 * plainPathOfFinalName reduces it to a plain drive path.
 */
#include "actions/final_path_win.h"

#include <vector>

#include "actions/launch_request.h"
#include "util/win_support.h"

bool finalPathOfHeldFile(OpenFileRef file, std::wstring& path, uint32_t& errorCode) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(static_cast<HANDLE>(file), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      errorCode = GetLastError();
      return false;
    }
    // On success length excludes the NUL, so a value below the buffer size means the whole name
    // fit.
    if (length < buffer.size()) {
      if (!actions_internal::plainPathOfFinalName(std::wstring(buffer.data(), length), path)) {
        errorCode = ERROR_BAD_PATHNAME;
        return false;
      }
      return true;
    }
    // Too small: length is the size needed, its NUL included.
    buffer.resize(length + 1);
  }
}
