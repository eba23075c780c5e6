// What the client needs to know about itself and about paths. No state;
// callable from any thread.
#ifndef KESTREL_TOOLS_CLIENT_CLIENT_SYSTEM_H_
#define KESTREL_TOOLS_CLIENT_CLIENT_SYSTEM_H_

#include <string>

namespace kestrel_client {

// "KestrelHelper.exe" on Windows, "kestrel-helper" on Linux.
extern const wchar_t kDefaultHelperFileName[];

// The path made absolute against the current folder (no link is resolved);
// unchanged when it already is absolute or cannot be made so.
std::wstring absolutePath(const std::wstring& path);

}  // namespace kestrel_client

#endif  // KESTREL_TOOLS_CLIENT_CLIENT_SYSTEM_H_
