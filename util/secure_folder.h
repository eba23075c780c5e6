// Folders that only the helper may write: the rule for trusting, repairing
// or refusing a folder found on disk, and the helper's own temporary folder.
//
// An elevated helper must not keep its log, its level markers or its locks
// where another local user can rename, replace, fill or read-and-truncate
// them. A folder is used when it is a real folder (no link, no reparse
// point) of the helper's own and nobody else may write it; a folder of the
// helper's own that others may write is repaired (Linux: the group and other
// write bits are cleared; Windows: a protected DACL is set); anything else is
// refused. The check is made on the open folder, never on its name alone.
//
// No state; callable from any thread. Nothing here logs: the caller reports
// the reason it is given.
#ifndef KESTREL_UTIL_SECURE_FOLDER_H_
#define KESTREL_UTIL_SECURE_FOLDER_H_

#include <cstdint>
#include <string>

namespace util {

// What was found at a folder's name, as far as the rule needs it.
struct FolderFacts {
  bool isFolder = false;        // a folder itself, not a link, junction or file
  bool ownedByHelper = false;   // Linux: the effective user; Windows: SYSTEM,
                                // Administrators or the current user
  bool othersMayWrite = false;  // Linux: group or other write bit; Windows: a
                                // writer besides SYSTEM and Administrators, a
                                // missing DACL or inherited entries
};

enum class FolderVerdict {
  kUse,     // ours, and nobody else may write it
  kRepair,  // ours, but others may write it: close it, then use it
  kRefuse,  // not a folder, or someone else's
};

FolderVerdict judgeFolder(const FolderFacts& facts);

// Linux: the facts of a folder from fstat's st_mode and st_uid, for the
// helper's effective user `user`.
FolderFacts folderFactsFromStat(uint32_t mode, uint32_t owner, uint32_t user);
// Windows: the facts of a folder from its attributes and its security
// descriptor in SDDL form ("O:BAD:P(A;OICI;FA;;;SY)..."); false when the
// text cannot be read. `currentUser` is the SDDL form of the helper's user.
bool folderFactsFromSddl(uint32_t attributes,
                         const std::wstring& sddl,
                         const std::wstring& currentUser,
                         FolderFacts& facts);

// Opens the folder at `path`, creating it (and no parent) when missing, and
// applies the rule above: true when it may be used now, possibly after a
// repair; false with the reason otherwise. Linux creates it with mode 0755
// (`privateToUser`: 0700, nobody else may even read it); Windows with a
// protected DACL that gives SYSTEM and Administrators full control and
// Users read access (`privateToUser`: no Users entry).
bool makeSecureFolder(const std::wstring& path, bool privateToUser, std::string& reason);

// The temporary folder the helper uses, with a trailing separator. When it
// runs as root (Linux) or elevated (Windows) and the temporary folder of its
// environment is one that others may write (the shared /tmp, the user's own
// %TEMP%), that is kProtectedTempFolder (Linux: /var/log/kestrel/; Windows:
// %ProgramData%\Kestrel\), created or repaired here; otherwise it is
// getTempPath's. False, with the reason, when the protected folder is
// needed and cannot be made safe; `out` is then left alone.
bool helperTempPath(std::wstring& out, std::string& reason);
// Whether helperTempPath leaves the temporary folder `temp` (getTempPath's)
// for the protected one: running as root with a `temp` that is not a
// private folder of root's (Linux), or running elevated at all (Windows).
bool helperMovesTempFolder(const std::wstring& temp);
// Where the root or elevated helper keeps its files, with a trailing
// separator; empty when it cannot be told (Windows without %ProgramData%).
std::wstring protectedTempFolder();

// Sets the temporary folder that getTempPath and getTempFolder report for
// the rest of this process, in place of the environment's: the helper calls
// it once at start-up, before any other thread runs, with helperTempPath's
// answer, so that everything it keeps in its temporary folder moves
// together. An empty folder goes back to the environment's.
void setProcessTempFolder(const std::wstring& folder);
// The folder set above; empty when none is set.
std::wstring processTempFolder();

}  // namespace util

#endif  // KESTREL_UTIL_SECURE_FOLDER_H_
