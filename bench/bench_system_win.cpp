// Under Wine the helper is also a Linux process, whose threads the kernel
// counts in /proc, seen here through drive Z:. Its Windows process id is not
// the kernel's, so the process is found by its command line, which Wine
// shows there.
#include "bench/bench_system.h"

#include <cstdlib>
#include <cstring>

#include "util/scoped_handle_win.h"
#include "util/text.h"
#include "util/win_support.h"

namespace bench {
namespace {

bool readWholeFile(const std::wstring& path, std::string& text) {
  util::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  if (!file.valid())
    return false;
  text.clear();
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got > 0)
    text.append(chunk, got);
  return true;
}

// Calls visit with each entry name of the folder, "." and ".." left out.
template <typename Visit>
bool eachEntry(const std::wstring& folder, Visit visit) {
  WIN32_FIND_DATAW data;
  util::ScopedFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find.valid())
    return false;
  do {
    if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
      visit(std::wstring(data.cFileName));
  } while (FindNextFileW(find.get(), &data));
  return true;
}

bool isNumber(const std::wstring& name) {
  if (name.empty())
    return false;
  for (wchar_t c : name) {
    if (c < L'0' || c > L'9')
      return false;
  }
  return true;
}

}  // namespace

bool countContextSwitches(uint32_t,
                          const std::wstring& commandLineText,
                          uint64_t& count,
                          int& threads) {
  std::string needle;
  util::toUtf8(commandLineText, needle);
  std::wstring process;
  eachEntry(L"Z:\\proc", [&](const std::wstring& name) {
    std::string commandLine;
    if (process.empty() && isNumber(name) &&
        readWholeFile(L"Z:\\proc\\" + name + L"\\cmdline", commandLine) &&
        commandLine.find(needle) != std::string::npos &&
        commandLine.find("wine-run") == std::string::npos) {
      process = L"Z:\\proc\\" + name;
    }
  });
  if (process.empty())
    return false;
  count = 0;
  threads = 0;
  bool ok = true;
  const bool listed = eachEntry(process + L"\\task", [&](const std::wstring& task) {
    ++threads;
    std::string status;
    if (!readWholeFile(process + L"\\task\\" + task + L"\\status", status)) {
      ok = false;
      return;
    }
    int found = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      const size_t at = status.find(key);
      if (at != std::string::npos) {
        count += strtoull(status.c_str() + at + strlen(key), nullptr, 10);
        ++found;
      }
    }
    ok = ok && found == 2;
  });
  return listed && ok;
}

bool runQuietly(const std::string&, const std::vector<std::string>&) {
  return false;
}

}  // namespace bench
