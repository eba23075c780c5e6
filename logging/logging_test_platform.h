// What the logging test plants in a folder to attack the file target, per
// platform. Each function returns true when the thing now exists as asked;
// kCanPlant says which of them this platform lets an unprivileged test
// create, so a case that cannot be staged is an expectation, not a skip.
#ifndef KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_
#define KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_

#include <memory>
#include <string>

namespace logging_test {

// A symbolic link at `link` naming `target` (which need not exist).
bool plantFileLink(const std::wstring& link, const std::wstring& target);
// A link or junction at `link` standing for the folder `target`.
bool plantFolderLink(const std::wstring& link, const std::wstring& target);
// A second name for the existing file `target`.
bool plantHardLink(const std::wstring& link, const std::wstring& target);
// A FIFO, whose open for writing would block without a reader.
bool plantFifo(const std::wstring& path);

// An existing file held open for reading the way the file target's mark
// test holds it: on Windows it refuses every opener that wants to write.
// Closed when the holder goes away; null when the file cannot be opened.
struct HeldFile;
struct HeldFileCloser {
  void operator()(HeldFile* file) const;
};
std::unique_ptr<HeldFile, HeldFileCloser> holdLikeMarkTest(const std::wstring& path);

struct Plantable {
  bool fileLinks;
  bool folderLinks;
  bool hardLinks;
  bool fifos;
};
extern const Plantable kCanPlant;

// Makes another, unprivileged user the owner of an existing file or folder.
// Only root on Linux can do that; elsewhere nothing changes and the result
// is false (Wine keeps no owner that SetSecurityInfo sets: every process of
// a prefix is one user).
bool giveToAnotherUser(const std::wstring& path);
bool canGiveToAnotherUser();

// What another user could put where the log's lock used to live on Linux:
// the fixed file of that name in the world-writable /tmp/.kestrel-named-mutex.
enum class LockPlant {
  kFifo,             // a FIFO, which made the lock invalid
  kLink,             // a symbolic link to kOldLockLinkTarget, which holds "victim"
  kHeldForeignFile,  // a plain file of that user's, which that user locks
};
// Plants `what` there for the mutex `name`, seen only by the calling
// process: on Linux in a /tmp of its own (a private mount namespace), so no
// other process of the machine is disturbed. The calling process should be
// a child that ends soon after. True when planted; Windows has no lock file
// to plant (its mutex lives in the session's object namespace): false.
bool plantAtOldLock(LockPlant what, const std::wstring& name);
bool canPlantAtOldLock();
extern const wchar_t kOldLockLinkTarget[];

}  // namespace logging_test

#endif  // KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_
