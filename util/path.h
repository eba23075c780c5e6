// Temporary-folder, path and folder helpers. Paths that go through the fixed
// buffer (appendPath, removeExtension, addExtension, renameExtension,
// removeFileSpec, getTempFolder) are limited to kMaxPath - 1 characters.
// Every function leaves its in-out string untouched when it fails. The
// separator is the platform's: "\" on Windows, "/" on Linux.
#ifndef KESTREL_UTIL_PATH_H_
#define KESTREL_UTIL_PATH_H_

#include <string>

namespace util {

constexpr size_t kMaxPath = 260;
extern const wchar_t kPathSeparator;

// Result codes of createDirectoryTree, the values SHCreateDirectoryExW uses.
constexpr int kErrorFileExists = 80;
constexpr int kErrorAlreadyExists = 183;

bool fileExists(const std::wstring& path);
bool isDirectory(const std::wstring& path);
// Creates the folder and its missing parents: 0 on success, kErrorAlreadyExists
// when the folder was there already, kErrorFileExists when a file is in the
// way, another non-zero system code on any other failure.
int createDirectoryTree(const std::wstring& path);

bool getTempPath(std::wstring& out);
bool getTempFolder(std::wstring& out);

bool appendPath(std::wstring& path, const std::wstring& more);
bool removeExtension(std::wstring& path);
bool addExtension(std::wstring& path, const std::wstring& extension);
bool renameExtension(std::wstring& path, const std::wstring& extension);
bool removeFileSpec(std::wstring& path);
bool stripFileName(std::wstring& path);
// The last component of the path (PathFindFileNameW).
std::wstring fileNameOf(const std::wstring& path);

}  // namespace util

#endif  // KESTREL_UTIL_PATH_H_
