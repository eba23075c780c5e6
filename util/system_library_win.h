// DLLs that an elevated program loads from the system folder only, and the
// start-up step that keeps every other load out of folders a user can
// write. Windows only: included by *_win.cpp sources alone.
//
// An installer may unpack the helper into a folder its user can write and
// start it as administrator. Windows looks for a DLL that is not a known
// DLL in the program's own folder first, so whoever can write that folder
// could have code of theirs loaded into the elevated process. The helper's
// and the client's import tables therefore name known DLLs only (checked
// by scripts/check_windows_binary.sh); every other DLL is loaded through a
// SystemLibrary, and restrictDllSearchToSystemFolder, called first thing in
// wmain, makes the loads that the system itself makes on the program's
// behalf (COM, MSXML, the crypto providers, and what each of those needs)
// search the system folder only.
#ifndef KESTREL_UTIL_SYSTEM_LIBRARY_WIN_H_
#define KESTREL_UTIL_SYSTEM_LIBRARY_WIN_H_

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace util {

// Sets the process's default DLL search to the system folder alone
// (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), looked up at run
// time: Windows 7 without update KB2533623 lacks it) and takes the current
// folder out of the search (SetDllDirectoryW(L"")). False when
// SetDefaultDllDirectories is missing or fails; the current folder is still
// taken out then, but the program's own folder stays first in the search.
// Call it before anything else that may load a DLL.
bool restrictDllSearchToSystemFolder();

// Owner of a DLL loaded from the system folder: LoadLibraryExW(name, null,
// LOAD_LIBRARY_SEARCH_SYSTEM32), so neither the program's folder nor the
// current one is searched, for the DLL or for the DLLs it imports. Where
// that flag is unknown (the update above missing), the DLL is loaded by its
// full path in the system folder with LOAD_WITH_ALTERED_SEARCH_PATH, so its
// imports are looked for beside it first. Freeing keeps the caller's last
// error. Neither copied nor moved.
class SystemLibrary {
 public:
  // name: a file name such as L"wintrust.dll", no folder.
  explicit SystemLibrary(const wchar_t* name);
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  bool loaded() const { return module_.valid(); }
  HMODULE get() const { return module_.get(); }

  // Sets function to the named export and returns true; null and false when
  // the library is not loaded or has no such export.
  template <typename Function>
  bool resolve(const char* name, Function& function) const {
    // Through the generic function type, which converts to any other
    // without a cast-function-type complaint.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(find(name)));
    return function != nullptr;
  }

 private:
  FARPROC find(const char* name) const;

  ScopedLibrary module_;
};

}  // namespace util

#endif  // KESTREL_UTIL_SYSTEM_LIBRARY_WIN_H_
