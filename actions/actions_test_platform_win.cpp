#include "actions/actions_test_platform.h"

#include <memory>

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

struct LocalFreeDeleter {
  void operator()(LPWSTR* list) const { LocalFree(list); }
};

}  // namespace

const bool kLockHoldsFile = true;
const bool kHasSystemSplitter = true;
const int32_t kExitMinusOneCode = -1;
const int32_t kEndedFromOutsideCode = static_cast<int32_t>(kTerminationCode);
const uint32_t kNotAProgramError = ERROR_BAD_EXE_FORMAT;
const uint32_t kNoFolderError = ERROR_SUCCESS;

bool canOpenForWriting(const std::wstring& path) {
  util::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid();
}

bool processGone(uint32_t pid) {
  util::ScopedHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process.valid();
}

bool endProcess(uint32_t pid) {
  util::ScopedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process.valid() && TerminateProcess(process.get(), kTerminationCode);
}

InheritableFile::InheritableFile(const std::wstring& path) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  value_ = reinterpret_cast<intptr_t>(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

InheritableFile::~InheritableFile() {
  util::ScopedHandle close(reinterpret_cast<HANDLE>(value_));
}

bool InheritableFile::valid() const {
  return value_ != 0;
}

bool processHoldsFile(uint32_t pid, uint64_t number, const std::wstring& path) {
  util::ScopedHandle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
  HANDLE copy = nullptr;
  if (!process.valid() ||
      !DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number)),
                       GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return false;
  util::ScopedHandle held(copy);
  util::ScopedHandle file(CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION heldInfo;
  BY_HANDLE_FILE_INFORMATION fileInfo;
  return file.valid() && fileIdentity(held.get(), heldInfo) && fileIdentity(file.get(), fileInfo) &&
         heldInfo.dwVolumeSerialNumber == fileInfo.dwVolumeSerialNumber &&
         heldInfo.nFileIndexHigh == fileInfo.nFileIndexHigh &&
         heldInfo.nFileIndexLow == fileInfo.nFileIndexLow;
}

struct ScopedEndSignalShield::Saved {};

ScopedEndSignalShield::ScopedEndSignalShield() : saved_(nullptr) {}

ScopedEndSignalShield::~ScopedEndSignalShield() = default;

bool systemSplitCommandLine(const std::wstring& line, std::vector<std::wstring>& args) {
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreeDeleter> list(CommandLineToArgvW(line.c_str(), &count));
  if (!list)
    return false;
  args.assign(list.get(), list.get() + count);
  return true;
}

}  // namespace actions_test
