// The expectations of the helper's end-to-end tests that differ between the
// targets on purpose.
#ifndef KESTREL_APP_APP_TEST_PLATFORM_H_
#define KESTREL_APP_APP_TEST_PLATFORM_H_

#include <string>

namespace app_test {

// retCode of a program that ends with exit(-1): exit codes come back as
// signed 32-bit numbers, all of them on Windows ("-1"); a Linux process can
// only report 0..255 ("255").
extern const wchar_t kExitMinusOneRetCode[];

// Whether a running program's file can be deleted: yes on Linux, where the
// kernel keeps the image and marks its path " (deleted)"; no on Windows.
extern const bool kRunningImageCanBeDeleted;

// Lets every user write the folder, as the shared /tmp does (Linux: mode
// 1777). On Windows the elevated helper's %TEMP% is open to its user's
// unelevated programs anyway: nothing to change.
bool openToEveryone(const std::wstring& folder);
// Gives a folder to another user ("nobody"), as if that user had made it:
// true on Linux when this process may (root). The helper then refuses to
// start a program in it. Windows: false; there the helper does not look at
// who may change a program's folders.
bool giveFolderToAnotherUser(const std::wstring& folder);
// Whether a test could give a folder to another user if it ran as root.
extern const bool kFolderOwnersChecked;

}  // namespace app_test

#endif  // KESTREL_APP_APP_TEST_PLATFORM_H_
