/*
 * Implements the path.h helpers with shlwapi, shell and Windows temp-path calls. Most editing
 * helpers go through withPathBuffer, which copies the path into a zeroed kMaxPath buffer, runs the
 * call and writes back only on success. So a failing call leaves the string untouched. Both temp
 * lookups prefer a non-empty processTempFolder result.
 */
#include "util/path.h"

#include <vector>

#include "util/secure_folder.h"
#include "util/win_support.h"

namespace util {

const wchar_t kPathSeparator = L'\\';

namespace {

// Runs a shlwapi call on a copy of the path in a MAX_PATH buffer and copies
// the result back only when the call reports success.
template <typename Fn>
bool withPathBuffer(std::wstring& path, Fn fn) {
  // A path of kMaxPath characters or more would leave no room for the terminator.
  if (path.size() >= kMaxPath)
    return false;
  // Zero-filling supplies the terminator, because copy does not write one.
  wchar_t buffer[kMaxPath] = {};
  path.copy(buffer, path.size());
  if (!fn(buffer))
    return false;
  path.assign(buffer);
  return true;
}

}  // namespace

bool fileExists(const std::wstring& path) {
  return PathFileExistsW(path.c_str()) != FALSE;
}

bool isDirectory(const std::wstring& path) {
  return PathIsDirectoryW(path.c_str()) != FALSE;
}

int createDirectoryTree(const std::wstring& path) {
  return SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
}

bool getTempPath(std::wstring& out) {
  const std::wstring chosen = processTempFolder();
  if (!chosen.empty()) {
    out = chosen;
    return true;
  }
  // A first call with no buffer returns the size needed, terminator included. One extra slot is
  // allocated on top.
  DWORD n = GetTempPathW(0, nullptr);
  if (n == 0)
    return false;
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(n + 1, L'\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (GetTempPathW(n, buffer.data()) == 0)
    return false;
  out.assign(buffer.data());
  return true;
}

bool getTempFolder(std::wstring& out) {
  const std::wstring chosen = processTempFolder();
  if (!chosen.empty()) {
    if (chosen.size() > kMaxPath - 1)
      return false;
    out = chosen;
    return true;
  }
  wchar_t buffer[kMaxPath] = {};
  DWORD n = GetTempPathW(kMaxPath, buffer);
  // On success n is the length without the terminator. A value above kMaxPath - 1 is the size a
  // bigger buffer would need, so it counts as failure.
  if (n == 0 || n > kMaxPath - 1)
    return false;
  out.assign(buffer);
  return true;
}

bool appendPath(std::wstring& path, const std::wstring& more) {
  return withPathBuffer(path, [&](wchar_t* b) { return PathAppendW(b, more.c_str()) != FALSE; });
}

bool removeExtension(std::wstring& path) {
  return withPathBuffer(path, [](wchar_t* b) {
    PathRemoveExtensionW(b);
    return true;
  });
}

bool addExtension(std::wstring& path, const std::wstring& extension) {
  return withPathBuffer(
      path, [&](wchar_t* b) { return PathAddExtensionW(b, extension.c_str()) != FALSE; });
}

bool renameExtension(std::wstring& path, const std::wstring& extension) {
  return withPathBuffer(
      path, [&](wchar_t* b) { return PathRenameExtensionW(b, extension.c_str()) != FALSE; });
}

bool removeFileSpec(std::wstring& path) {
  return withPathBuffer(path, [](wchar_t* b) { return PathRemoveFileSpecW(b) != FALSE; });
}

bool stripFileName(std::wstring& path) {
  if (path.empty())
    return false;
  // No kMaxPath limit applies: the call edits a heap copy sized to the path plus its terminator.
  std::vector<wchar_t> copy(path.c_str(), path.c_str() + path.size() + 1);
  if (!PathRemoveFileSpecW(copy.data()))
    return false;
  path.assign(copy.data());
  return true;
}

std::wstring fileNameOf(const std::wstring& path) {
  return PathFindFileNameW(path.c_str());
}

}  // namespace util
