// Windows: handles opened with full sharing, a change notification on the
// folder, an event for stop requests and a console control handler.
#include "client/logread/log_reader_platform.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>

#include "util/current_user_win.h"
#include "util/path.h"
#include "util/scoped_handle_win.h"
#include "util/secure_folder.h"
#include "util/text.h"
#include "util/win_support.h"

namespace kestrel_client {
namespace log_reader {

namespace {

// The helper appends, renames and may delete while we read.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FindFirstChangeNotificationW: INVALID_HANDLE_VALUE on failure, closed
// with FindCloseChangeNotification.
struct ChangeNotificationTraits {
  using Value = HANDLE;
  // INVALID_HANDLE_VALUE, not null, is what a failed FindFirstChangeNotificationW returns, so it
  // marks the empty state.
  static Value empty() { return INVALID_HANDLE_VALUE; }
  static void close(Value handle) { FindCloseChangeNotification(handle); }
};
using ScopedChangeNotification = util::ScopedResource<ChangeNotificationTraits>;

std::string systemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  util::ScopedLocalMemory<wchar_t*> owned(text);
  // Trailing CR, LF, spaces and periods are cut: on an English system error 5 becomes "Access is
  // denied (5)", and a code with no text gives "system error (N)".
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string utf8;
  util::toUtf8(message, utf8);
  return (utf8.empty() ? std::string("system error") : utf8) + " (" + std::to_string(error) + ")";
}

bool identityOfHandle(HANDLE handle, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(handle, &info))
    return false;
  id.volume = info.dwVolumeSerialNumber;
  // The 64-bit index is built from its halves: high 1 and low 2 give 0x100000002. Together with
  // the volume serial it tells a file apart from its name.
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

namespace {

// "C:\logs\x.log" gives "C:\logs"; "C:\x.log" gives "C:\" since "C:" alone means the current
// folder on drive C; "\x.log" gives "\"; a bare name gives ".".
std::wstring folderOf(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos)
    return L".";
  std::wstring folder = path.substr(0, separator);
  if (folder.empty() || folder.back() == L':')
    folder = path.substr(0, separator + 1);
  return folder;
}

// "DOMAIN\name", or the SID's text when it has no name here.
std::string accountText(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  std::wstring text;
  // On success domainSize holds the domain's length, so an empty domain gives the name alone; a
  // failed lookup, such as for an account unknown here, falls back to the SID's string form.
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    text = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  } else {
    util::ScopedLocalMemory<wchar_t*> sidText;
    if (ConvertSidToStringSidW(sid, sidText.receive()))
      text = sidText.get();
  }
  return util::toUtf8(text);
}

// The helper's own rule for its log: the current user, Administrators or
// SYSTEM. Empty when trusted, else who owns it. The handle needs
// READ_CONTROL.
bool ownerOf(HANDLE object, std::string& untrustedOwner) {
  PSID owner = nullptr;
  util::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  // owner points into the descriptor, so it is used only while descriptor lives; an owner that
  // cannot be read counts as untrusted, with a reason of its own.
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, descriptor.receive()) != ERROR_SUCCESS ||
      !owner) {
    untrustedOwner = "an owner that cannot be read";
    return false;
  }
  // Trusted means the Administrators group, SYSTEM, or what util::isCurrentUser accepts;
  // untrustedOwner is left as it was in that case.
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(owner, WinLocalSystemSid) || util::isCurrentUser(owner)) {
    return true;
  }
  untrustedOwner = accountText(owner);
  return false;
}

// Who owns the file at path, for a reader who may not open it.
std::string ownerOfPath(const std::wstring& path) {
  PSID owner = nullptr;
  util::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  // Asks by name, so it may succeed where the open for reading failed; an empty result makes the
  // caller leave the owner out.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, descriptor.receive()) != ERROR_SUCCESS ||
      !owner) {
    return std::string();
  }
  return accountText(owner);
}

std::string untrusted(const std::string& what, const std::string& owner) {
  return what + " belongs to " + owner +
         ", neither you, Administrators nor SYSTEM, so its lines may not be the helper's; refused";
}

}  // namespace

OpenResult SharedReadFile::open(const std::wstring& path, std::string& reason) {
  close();
  // The folder as the helper holds it: itself, not a junction, and trusted.
  const std::wstring folderPath = folderOf(path);
  // READ_CONTROL is what ownerOf needs; backup semantics lets a folder be opened at all, and
  // opening the reparse point itself keeps a junction from being followed to its target.
  util::ScopedFileHandle folder(CreateFileW(
      folderPath.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      reason = "no such file";
      return OpenResult::kMissing;
    }
    reason = "its folder " + util::toUtf8(folderPath) + ": " + systemMessage(error);
    return OpenResult::kFailed;
  }
  // Asked by name too: Wine marks a Unix link to a folder as a reparse
  // point only there.
  const DWORD folderAttributes = GetFileAttributesW(folderPath.c_str());
  BY_HANDLE_FILE_INFORMATION folderInfo = {};
  if (folderAttributes != INVALID_FILE_ATTRIBUTES &&
      ((folderAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
       (GetFileInformationByHandle(folder.get(), &folderInfo) &&
        (folderInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))) {
    reason = "its folder " + util::toUtf8(folderPath) + " is a link or junction; refused";
    return OpenResult::kFailed;
  }
  std::string owner;
  // Checked on the handle, so the owner is that of the folder actually opened.
  if (!ownerOf(folder.get(), owner)) {
    reason = untrusted("its folder " + util::toUtf8(folderPath), owner);
    return OpenResult::kFailed;
  }
  // Opening the reparse point itself means a symbolic link is held as the link and refused below,
  // not read through.
  util::ScopedFileHandle handle(
      CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      reason = "no such file";
      return OpenResult::kMissing;
    }
    // Opening a folder without backup semantics is refused as access denied.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool isFolder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (isFolder) {
      reason = "is a folder";
    } else if (error == ERROR_ACCESS_DENIED) {
      const std::string fileOwner = ownerOfPath(path);
      // The owner is read by name, which needs less access than reading the file; if even that
      // fails, only the elevated-prompt hint is given.
      reason = "access denied" +
               (fileOwner.empty() ? std::string() : ": it belongs to " + fileOwner) +
               "; read it from an elevated prompt (Run as administrator)";
    } else {
      reason = systemMessage(error);
    }
    return OpenResult::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  // A pipe or character device under the name is not FILE_TYPE_DISK and is refused before any
  // read.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &info)) {
    reason = "not a plain file";
    return OpenResult::kFailed;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    reason = "is a link; refused";
    return OpenResult::kFailed;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = "is a folder";
    return OpenResult::kFailed;
  }
  if (!ownerOf(handle.get(), owner)) {
    reason = untrusted("the file", owner);
    return OpenResult::kFailed;
  }
  // Only a file with exactly one name is accepted, as on POSIX.
  if (info.nNumberOfLinks != 1) {
    reason = "has more than one name (a hard link); refused";
    return OpenResult::kFailed;
  }
  // The handle moves into handle_ only after every check, so a refused file never becomes the one
  // read.
  handle_ = std::move(handle);
  return OpenResult::kOpened;
}

int64_t SharedReadFile::read(char* buffer, size_t size) {
  if (!isOpen())
    return -1;
  DWORD got = 0;
  // ReadFile takes a DWORD count, so a 4 GiB buffer gets at most 0x7FFFFFFF bytes per call;
  // success with got 0 is the end of the file so far.
  const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (!ReadFile(handle_.get(), buffer, want, &got, nullptr))
    return -1;
  return got;
}

bool SharedReadFile::size(uint64_t& bytes) const {
  LARGE_INTEGER value = {};
  if (!isOpen() || !GetFileSizeEx(handle_.get(), &value))
    return false;
  bytes = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool SharedReadFile::rewind() {
  LARGE_INTEGER zero = {};
  return isOpen() && SetFilePointerEx(handle_.get(), zero, nullptr, FILE_BEGIN);
}

bool SharedReadFile::identity(FileIdentity& id) const {
  return isOpen() && identityOfHandle(handle_.get(), id);
}

bool identityOfPath(const std::wstring& path, FileIdentity& id) {
  // Attributes only: such a handle takes no part in sharing checks, so
  // neither the helper's appends nor its rename or mark test notice it.
  util::ScopedFileHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  // No reparse flag here, so a link is followed to its target; folders give false, as on POSIX.
  return identityOfHandle(handle.get(), id);
}

std::wstring helperTempFolder() {
  // Unlike POSIX, the protected folder is used whenever util::protectedTempFolder gives one; only
  // when it is empty does the user's temporary folder count.
  const std::wstring folder = util::protectedTempFolder();
  if (!folder.empty())
    return folder;
  std::wstring temp;
  return util::getTempFolder(temp) ? temp : std::wstring();
}

bool listFolderNames(const std::wstring& folder, std::vector<std::wstring>& names) {
  std::wstring pattern = folder;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
    pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data = {};
  util::ScopedFindHandle find(FindFirstFileW(pattern.c_str(), &data));
  // names is cleared before the search, so it is empty after any failure.
  names.clear();
  if (!find.valid())
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..")
      names.push_back(name);
  } while (FindNextFileW(find.get(), &data));
  return true;
}

struct StopSignal::Native {
  std::atomic<bool> requested{false};
  util::ScopedKernelHandle event;
};

StopSignal::StopSignal() : native_(std::make_unique<Native>()) {
  // Manual reset and initially clear: once set it stays signalled, so every wait returns at once
  // until reset().
  native_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

StopSignal::~StopSignal() = default;

void StopSignal::request() {
  native_->requested.store(true);
  // The flag is stored first, so a waiter woken by the event already sees requested() true.
  if (native_->event.valid())
    SetEvent(native_->event.get());
}

bool StopSignal::requested() const {
  return native_->requested.load();
}

void StopSignal::reset() {
  native_->requested.store(false);
  if (native_->event.valid())
    ResetEvent(native_->event.get());
}

struct FolderWatcher::Native {
  std::wstring folder;
  ScopedChangeNotification change;

  void watch() {
    if (change.valid())
      return;
    // FALSE watches this folder alone, not its subfolders; on failure change stays invalid and the
    // next wait tries again.
    change.reset(FindFirstChangeNotificationW(
        folder.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
  }
};

FolderWatcher::FolderWatcher(const std::wstring& folder) : native_(std::make_unique<Native>()) {
  native_->folder = folder;
  native_->watch();
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::wait(const StopSignal& stop) {
  // A size change of a file that is held open may be reported only when
  // its data reach the disk, so no wait lasts longer than this.
  constexpr DWORD kBoundMs = 250;
  if (stop.requested())
    return;
  Native& n = *native_;
  n.watch();
  HANDLE handles[2];
  DWORD count = 0;
  // The stop event comes first; changeIndex records where the change handle lands: 0 when the
  // event is missing, 1 otherwise.
  if (stop.native().event.valid())
    handles[count++] = stop.native().event.get();
  const DWORD changeIndex = count;
  if (n.change.valid())
    handles[count++] = n.change.get();
  if (count == 0) {
    Sleep(kBoundMs);
    return;
  }
  // When several handles are signalled the lowest index is reported, so a pending stop wins and
  // the change notification stays signalled for the next wait.
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, kBoundMs);
  // FindNextChangeNotification rearms the notification for the next change; it is called only
  // after a wake by the change handle.
  if (n.change.valid() && result == WAIT_OBJECT_0 + changeIndex &&
      !FindNextChangeNotification(n.change.get())) {
    // The folder went away: watch it again once it is back.
    n.change.reset();
  }
}

namespace {

std::atomic<StopSignal*> g_interruptStop{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  // Only Ctrl+C and Ctrl+Break are taken; FALSE passes other events, and any event with no
  // StopSignal registered, on to the next handler, which by default ends the process.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
    return FALSE;
  StopSignal* stop = g_interruptStop.load();
  if (!stop)
    return FALSE;
  stop->request();
  return TRUE;
}

}  // namespace

struct ScopedInterruptHandler::Native {};

ScopedInterruptHandler::ScopedInterruptHandler(StopSignal& stop)
    : native_(std::make_unique<Native>()) {
  g_interruptStop.store(&stop);
  SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

ScopedInterruptHandler::~ScopedInterruptHandler() {
  SetConsoleCtrlHandler(&onConsoleControl, FALSE);
  g_interruptStop.store(nullptr);
}

struct ScopedBinaryOutput::Native {
  int fd = -1;
  int previousMode = 0;
};

ScopedBinaryOutput::ScopedBinaryOutput(std::ostream& out) : native_(std::make_unique<Native>()) {
  // Only std::cout is switched; for any other stream fd stays -1 and the destructor does nothing.
  if (&out != &std::cout)
    return;
  // Both the C++ and the C buffers are flushed, so text already written goes out in the old mode
  // before _setmode switches.
  std::cout.flush();
  std::fflush(stdout);
  const int fd = _fileno(stdout);
  // _setmode returns the previous mode, or -1 on failure, in which case nothing is recorded to
  // restore.
  const int previous = fd < 0 ? -1 : _setmode(fd, _O_BINARY);
  if (previous != -1) {
    native_->fd = fd;
    native_->previousMode = previous;
  }
}

ScopedBinaryOutput::~ScopedBinaryOutput() {
  if (native_->fd < 0)
    return;
  // Flushed again so everything written in binary mode is out before the old mode returns.
  std::cout.flush();
  std::fflush(stdout);
  _setmode(native_->fd, native_->previousMode);
}

}  // namespace log_reader
}  // namespace kestrel_client
