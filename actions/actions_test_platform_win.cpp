/*
 * Gives the launcher's tests their Windows side: the shared constants and helpers, built on file
 * handles, a named pipe, process handles and the system's command-line splitter. Handles are kept
 * as intptr_t values, with 0 for none, and scoped wrappers close them on destruction.
 * swapProgramsUntilStopped takes turns staging an unsigned and a signed copy of a program and
 * moving it over the target until a stop file appears. processHoldsFile compares file identities
 * through a handle duplicated from the other process. ScopedEndSignalShield does nothing here.
 */
#include "actions/actions_test_platform.h"

#include "util/path.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace actions_test {

namespace {

// What a console program gets when its console is closed; the top bit is
// set, so it reads as negative.
constexpr DWORD kTerminationCode = 0xC000013A;

bool fileIdentity(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(file, &info) != FALSE;
}

}  // namespace

const bool kLockKeepsNameBound = true;
const bool kNamesMayHoldQuotes = false;
const bool kSignedScriptRuns = false;
const wchar_t kDevicePath[] = L"\\\\.\\NUL";
const uint32_t kInUseError = ERROR_SHARING_VIOLATION;
const bool kHasSystemSplitter = true;
// An exit code is an unsigned 32-bit value; exit(-1) leaves 0xFFFFFFFF, which reads as -1 here.
const int32_t kExitMinusOneCode = -1;
const int32_t kEndedFromOutsideCode = static_cast<int32_t>(kTerminationCode);
const uint32_t kNotAProgramError = ERROR_BAD_EXE_FORMAT;
const uint32_t kEmptyPathError = ERROR_BAD_PATHNAME;

bool canOpenForWriting(const std::wstring& path) {
  // All three sharing modes keep this probe from shutting anyone else out; it fails when another
  // handle was opened without write sharing. OPEN_EXISTING never creates the file.
  util::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid();
}

bool moveFile(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::string readOpenFile(OpenFileRef file) {
  std::string bytes;
  LARGE_INTEGER start = {};
  // ReadFile reads from the handle's current position, so the position is moved to the start
  // first; a failed seek returns empty.
  if (!SetFilePointerEx(static_cast<HANDLE>(file), start, nullptr, FILE_BEGIN))
    return bytes;
  char buffer[4096];
  DWORD n = 0;
  // Stops at a failed read or at a zero-byte read, which marks the end.
  while (ReadFile(static_cast<HANDLE>(file), buffer, sizeof(buffer), &n, nullptr) && n > 0)
    bytes.append(buffer, n);
  return bytes;
}

WaitingPipe::WaitingPipe(const std::wstring&) : server_(0) {
  static LONG counter = 0;
  // The folder is ignored; the process id and a counter raised atomically make each pipe name
  // distinct, both within this process and across processes.
  path_ = L"\\\\.\\pipe\\kestrel-actions-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(InterlockedIncrement(&counter));
  // A single-instance outbound byte pipe with zero buffer sizes; server_ stays 0 when creation
  // fails.
  util::ScopedFileHandle pipe(CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_OUTBOUND,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr));
  if (pipe.valid())
    server_ = reinterpret_cast<intptr_t>(pipe.release());
}

// The handles these test objects keep are stored as 0 when absent.
WaitingPipe::~WaitingPipe() {
  util::ScopedKernelHandle close(reinterpret_cast<HANDLE>(server_));
}

bool WaitingPipe::valid() const {
  return server_ != 0;
}

uint64_t swapProgramsUntilStopped(const SwapFiles& files) {
  uint64_t swaps = 0;
  bool nextSigned = false;
  // staged stays true while spare holds a copy not yet moved, so a failed move is retried without
  // copying again.
  bool staged = false;
  while (!util::fileExists(files.stop)) {
    if (!staged) {
      // FALSE lets the copy overwrite a spare left from an earlier round.
      staged = CopyFileW((nextSigned ? files.signedCopy : files.unsignedCopy).c_str(),
                         files.spare.c_str(), FALSE) != FALSE;
    }
    if (!staged ||
        !MoveFileExW(files.spare.c_str(), files.target.c_str(), MOVEFILE_REPLACE_EXISTING))
      continue;
    staged = false;
    nextSigned = !nextSigned;
    // The first swap puts in the unsigned copy, the second the signed one, and so on; the ready
    // file is made only after the first.
    if (++swaps == 1) {
      util::ScopedFileHandle(CreateFileW(files.ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    }
  }
  return swaps;
}

bool processGone(uint32_t pid) {
  // Any failure to open, whether the process has exited or access is denied, counts as gone.
  util::ScopedKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process.valid();
}

bool endProcess(uint32_t pid) {
  util::ScopedKernelHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  // Ends the process with kTerminationCode, so its exit code reads as kEndedFromOutsideCode.
  return process.valid() && TerminateProcess(process.get(), kTerminationCode);
}

WritingFile::WritingFile(const std::wstring& path) {
  // Delete sharing is left out, so while this is open, any open asking for delete access, as
  // renaming or deleting the file needs, fails.
  util::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  value_ = file.valid() ? reinterpret_cast<intptr_t>(file.release()) : 0;
}

WritingFile::~WritingFile() {
  util::ScopedKernelHandle close(reinterpret_cast<HANDLE>(value_));
}

bool WritingFile::valid() const {
  return value_ != 0;
}

InheritableFile::InheritableFile(const std::wstring& path) {
  // bInheritHandle is TRUE, so child processes created with handle inheritance receive this
  // handle.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  util::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  value_ = file.valid() ? reinterpret_cast<intptr_t>(file.release()) : 0;
}

InheritableFile::~InheritableFile() {
  util::ScopedKernelHandle close(reinterpret_cast<HANDLE>(value_));
}

bool InheritableFile::valid() const {
  return value_ != 0;
}

bool processHoldsFile(uint32_t pid, uint64_t number, const std::wstring& path) {
  util::ScopedKernelHandle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
  util::ScopedKernelHandle held;
  // number is taken as a handle value inside the process pid and copied into this process with the
  // same access.
  if (!process.valid() ||
      !DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number)),
                       GetCurrentProcess(), held.receive(), 0, FALSE, DUPLICATE_SAME_ACCESS))
    return false;
  // Asking for no access only reads the file's attributes, with all sharing so the held handle
  // does not block it.
  util::ScopedFileHandle file(CreateFileW(path.c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION heldInfo;
  BY_HANDLE_FILE_INFORMATION fileInfo;
  // Volume serial plus the two halves of the file index identify a file; a held handle that is not
  // a file fails fileIdentity and gives false.
  return file.valid() && fileIdentity(held.get(), heldInfo) && fileIdentity(file.get(), fileInfo) &&
         heldInfo.dwVolumeSerialNumber == fileInfo.dwVolumeSerialNumber &&
         heldInfo.nFileIndexHigh == fileInfo.nFileIndexHigh &&
         heldInfo.nFileIndexLow == fileInfo.nFileIndexLow;
}

// Nothing is saved here, so saved_ stays null.
struct ScopedEndSignalShield::Saved {};

ScopedEndSignalShield::ScopedEndSignalShield() : saved_(nullptr) {}

ScopedEndSignalShield::~ScopedEndSignalShield() = default;

bool systemSplitCommandLine(const std::wstring& line, std::vector<std::wstring>& args) {
  int count = 0;
  // A failed split returns false and leaves args untouched; otherwise args gets all count entries.
  util::ScopedLocalMemory<LPWSTR*> list(CommandLineToArgvW(line.c_str(), &count));
  if (!list.valid())
    return false;
  args.assign(list.get(), list.get() + count);
  return true;
}

}  // namespace actions_test
