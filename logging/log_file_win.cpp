// Windows log file layer. Every name is opened with
// FILE_FLAG_OPEN_REPARSE_POINT so a symbolic link or junction is opened as
// itself and then refused by its attributes; the containing folder is held
// open without delete sharing while we work in it, so it cannot be swapped
// for a junction between the check and the use. The held folder and every
// file opened must be owned by the current user, Administrators or SYSTEM.
// Append handles have FILE_APPEND_DATA without FILE_WRITE_DATA, so every
// WriteFile lands at the end of the file in one piece, and share deletion,
// so another helper can rotate the file while we hold it.
#include "logging/log_file.h"

#include "util/current_user_win.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace kiln {

namespace {

std::wstring folderOf(const std::wstring& path) {
  size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos)
    return L".";
  std::wstring folder = path.substr(0, separator);
  // "C:" alone means the current folder of drive C; the root is "C:\".
  if (folder.empty() || folder.back() == L':')
    folder = path.substr(0, separator + 1);
  return folder;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What an append handle asks for: appending only, and reading the owner.
constexpr DWORD kAppendAccess = FILE_APPEND_DATA | READ_CONTROL;

// The current user, Administrators or SYSTEM; an object owned by another
// user is one that user can read, truncate or replace under us. The handle
// needs READ_CONTROL.
bool hasTrustedOwner(HANDLE object) {
  PSID owner = nullptr;
  util::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, descriptor.receive()) != ERROR_SUCCESS ||
      !owner) {
    return false;
  }
  return IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(owner, WinLocalSystemSid) || util::isCurrentUser(owner);
}

bool isLinkOrFolder(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// A handle on the folder that keeps it in place (no FILE_SHARE_DELETE) for
// as long as it is held; empty when the folder is missing or is a reparse
// point.
util::ScopedFileHandle holdFolder(const std::wstring& path) {
  const std::wstring name = folderOf(path);
  util::ScopedFileHandle folder(CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid())
    return folder;
  // Asked by name as well as by handle: Wine marks a Unix symbolic link to a
  // folder as a reparse point only in the attributes it gives for the name.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    folder.reset();
    return folder;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(folder.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !hasTrustedOwner(folder.get())) {
    folder.reset();
  }
  return folder;
}

// Opens path itself, never what a reparse point names, and keeps it only
// when it is a plain disk file with a single name and a trusted owner.
// `access` must include READ_CONTROL.
util::ScopedFileHandle openPlainFile(const std::wstring& path,
                                     DWORD access,
                                     DWORD share,
                                     DWORD disposition) {
  util::ScopedFileHandle file(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  if (!file.valid())
    return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      isLinkOrFolder(info.dwFileAttributes) || info.nNumberOfLinks != 1 ||
      !hasTrustedOwner(file.get())) {
    file.reset();
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return file;
}

bool writeAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

bool LogFile::size(uint64_t& bytes) const {
  LARGE_INTEGER value;
  if (!isOpen() || !GetFileSizeEx(handle_.get(), &value))
    return false;
  bytes = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool LogFile::append(const std::string& bytes) {
  // The handle may only append, so the write goes to the end of the file.
  return isOpen() && writeAll(handle_.get(), bytes.data(), bytes.size());
}

bool LogFile::namesFileAt(const std::wstring& path) const {
  if (!isOpen())
    return false;
  util::ScopedFileHandle folder = holdFolder(path);
  if (!folder.valid())
    return false;
  util::ScopedFileHandle named(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION open;
  BY_HANDLE_FILE_INFORMATION atPath;
  return named.valid() && GetFileInformationByHandle(handle_.get(), &open) &&
         GetFileInformationByHandle(named.get(), &atPath) &&
         open.dwVolumeSerialNumber == atPath.dwVolumeSerialNumber &&
         open.nFileIndexHigh == atPath.nFileIndexHigh && open.nFileIndexLow == atPath.nFileIndexLow;
}

bool openLogFileForAppend(const std::wstring& path, LogFile& file) {
  util::ScopedFileHandle folder = holdFolder(path);
  if (!folder.valid())
    return false;
  util::ScopedFileHandle handle = openPlainFile(path, kAppendAccess, kShareAll, OPEN_EXISTING);
  if (!handle.valid())
    return false;
  file.handle() = std::move(handle);
  return true;
}

bool createLogFile(const std::wstring& path,
                   const std::string& mark,
                   LogFile& file,
                   bool& existed) {
  // Share modes keep this from being seen without its mark: the mark test
  // shares reading only, so it cannot open the file while we hold it for
  // writing.
  existed = false;
  util::ScopedFileHandle folder = holdFolder(path);
  if (!folder.valid())
    return false;
  util::ScopedFileHandle handle = openPlainFile(path, kAppendAccess, kShareAll, CREATE_NEW);
  if (!handle.valid()) {
    DWORD error = GetLastError();
    existed = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return false;
  }
  writeAll(handle.get(), mark.data(), mark.size());
  file.handle() = std::move(handle);
  return true;
}

ByteOrderMark probeByteOrderMark(const std::wstring& path) {
  util::ScopedFileHandle folder = holdFolder(path);
  if (!folder.valid())
    return ByteOrderMark::kUnreadable;
  // Sharing reading only: this fails while any process holds the file open
  // for writing, and a file in use is never rotated.
  util::ScopedFileHandle handle = openPlainFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (!handle.valid())
    return ByteOrderMark::kUnreadable;
  unsigned char mark[2] = {0, 0};
  DWORD got = 0;
  DWORD total = 0;
  while (total < sizeof(mark) &&
         ReadFile(handle.get(), mark + total, sizeof(mark) - total, &got, nullptr) && got > 0) {
    total += got;
  }
  bool utf16 = (mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF);
  return utf16 ? ByteOrderMark::kUtf16 : ByteOrderMark::kOther;
}

bool renameNoReplace(const std::wstring& from, const std::wstring& to) {
  util::ScopedFileHandle sourceFolder = holdFolder(from);
  util::ScopedFileHandle destinationFolder = holdFolder(to);
  if (!sourceFolder.valid() || !destinationFolder.valid())
    return false;
  // MoveFileW never replaces an existing name and renames a reparse point
  // itself rather than what it points to.
  return MoveFileW(from.c_str(), to.c_str()) != FALSE;
}

}  // namespace kiln
