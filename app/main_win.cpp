// Windows entry: a GUI-subsystem program whose wide argument vector comes
// through wmain.
#include <cwchar>
#include <string>

#include "app/entry.h"
#include "kestrel_version.h"
#include "util/scoped_handle_win.h"
#include "util/system_library_win.h"
#include "util/win_support.h"

namespace {

// Writes all of bytes to a file or pipe.
bool writeAll(HANDLE out, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// Writes text to a console's screen buffer.
bool writeConsole(HANDLE console, const std::wstring& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done),
                       &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// The console of the process that started this one, for as long as the
// owner lives: a GUI program gets none of its own.
class ParentConsole {
 public:
  ParentConsole() : attached_(AttachConsole(ATTACH_PARENT_PROCESS) != 0) {}
  ParentConsole(const ParentConsole&) = delete;
  ParentConsole& operator=(const ParentConsole&) = delete;
  ~ParentConsole() {
    if (attached_)
      FreeConsole();
  }
  bool attached() const { return attached_; }

 private:
  bool attached_;
};

// "kestrel-helper VERSION" on standard output when this process has one (a
// file, a pipe or a console it was given), else on the console of the
// process that started it, as a console program's line would appear. 0
// once the line is out; 1 when there is nowhere to write it or the write
// fails.
int printVersion() {
  const std::string line = std::string("kestrel-helper ") + KESTREL_VERSION + "\r\n";
  const std::wstring wideLine(line.begin(), line.end());
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) {
    DWORD mode = 0;
    // A console handle takes text through the console's own call, whatever
    // its code page; anything else gets the bytes.
    if (GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode))
      return writeConsole(out, wideLine) ? 0 : 1;
    return writeAll(out, line) ? 0 : 1;
  }
  ParentConsole parent;
  if (!parent.attached())
    return 1;
  // The attached console's screen buffer itself: the standard handles of a
  // GUI process do not follow AttachConsole.
  util::ScopedFileHandle console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  if (!console.valid())
    return 1;
  return writeConsole(console.get(), wideLine) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // First of all, before anything can load a DLL: the helper runs elevated
  // from a folder its user may be able to write, so no DLL may come from
  // that folder or the current one (see util/system_library_win.h).
  util::restrictDllSearchToSystemFolder();
  // For a person checking an installation; a client never passes it, and
  // nothing is logged.
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--version") == 0)
      return printVersion();
  }
  return helperMain(argc, argv);
}
