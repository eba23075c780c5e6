/*
 * Windows side of the signature test's platform hooks, built on Win32 handles. Files are opened
 * with CreateFileW and full sharing, pipes come from CreatePipe, and WriteFile and ReadFile run in
 * loops. Renames go through MoveFileExW. The constants name the NUL device and record that the
 * verifier tested under Wine accepts untrusted roots and usages, while privilege and version come
 * from the system.
 */
#include "trust/signature_test_platform.h"

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace signature_test {

const wchar_t kDevicePath[] = L"\\\\.\\NUL";
const bool kVerifierChecksRootAndUsage = false;
const bool kAsksSystemForPrivilegeAndVersion = true;

OpenedFile openForReading(const std::wstring& path) {
  // Backup semantics open folders too.
  return OpenedFile(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool makePipe(OpenedFile& readEnd, OpenedFile& writeEnd) {
  HANDLE readHandle = nullptr;
  HANDLE writeHandle = nullptr;
  // Null security attributes leave both handles non-inheritable, and a size of 0 takes the
  // system's default pipe buffer.
  if (!CreatePipe(&readHandle, &writeHandle, nullptr, 0))
    return false;
  readEnd = OpenedFile(readHandle);
  writeEnd = OpenedFile(writeHandle);
  return true;
}

bool writeAll(OpenFileRef file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // A failed write, or one that moves zero bytes, returns false at once, so the loop cannot spin
    // on a stuck handle.
    if (!WriteFile(static_cast<HANDLE>(file), bytes.data() + done,
                   static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return true;
}

void drain(OpenFileRef file) {
  char buffer[4096];
  DWORD n = 0;
  // The loop stops when ReadFile fails, as on a pipe whose writer has closed, or when it reports
  // zero bytes at the end of a file.
  while (ReadFile(static_cast<HANDLE>(file), buffer, sizeof(buffer), &n, nullptr) && n > 0) {
  }
}

bool renameFile(const std::wstring& from, const std::wstring& to) {
  // Flags of 0 leave out MOVEFILE_REPLACE_EXISTING, so the move fails when `to` already exists.
  return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

}  // namespace signature_test
