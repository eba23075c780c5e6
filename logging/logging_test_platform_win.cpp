#include "logging/logging_test_platform.h"

#include <cstring>
#include <vector>

#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace logging_test {

namespace {

bool isReparsePoint(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The mount-point layout of REPARSE_DATA_BUFFER, which the SDK keeps in the
// driver headers.
struct MountPointHeader {
  DWORD reparseTag;
  WORD reparseDataLength;
  WORD reserved;
  WORD substituteNameOffset;
  WORD substituteNameLength;
  WORD printNameOffset;
  WORD printNameLength;
};

// FSCTL_SET_REPARSE_POINT from winioctl.h, which win_support.h leaves out.
constexpr DWORD kSetReparsePoint = 0x000900A4;

bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr))
    return false;
  util::ScopedFileHandle folder(
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool made = false;
  if (folder.valid()) {
    const std::wstring substitute = L"\\??\\" + target;
    const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const size_t printBytes = target.size() * sizeof(wchar_t);
    const size_t pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
    std::vector<char> buffer(sizeof(MountPointHeader) + pathBytes, 0);
    MountPointHeader header = {};
    header.reparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    header.reparseDataLength = static_cast<WORD>(8 + pathBytes);
    header.substituteNameLength = static_cast<WORD>(substituteBytes);
    header.printNameOffset = static_cast<WORD>(substituteBytes + sizeof(wchar_t));
    header.printNameLength = static_cast<WORD>(printBytes);
    std::memcpy(buffer.data(), &header, sizeof(header));
    char* paths = buffer.data() + sizeof(header);
    std::memcpy(paths, substitute.data(), substituteBytes);
    std::memcpy(paths + header.printNameOffset, target.data(), printBytes);
    DWORD returned = 0;
    made = DeviceIoControl(folder.get(), kSetReparsePoint, buffer.data(),
                           static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  }
  folder.reset();
  if (!made)
    RemoveDirectoryW(link.c_str());
  return made;
}

}  // namespace

// Under Wine 8 CreateSymbolicLinkW reports success but creates nothing, and
// FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED; hard links work.
const Plantable kCanPlant = {false, false, true, false};
const wchar_t kOldLockLinkTarget[] = L"";

bool plantFileLink(const std::wstring& link, const std::wstring& target) {
  CreateSymbolicLinkW(link.c_str(), target.c_str(), 0);
  return isReparsePoint(link);
}

bool plantFolderLink(const std::wstring& link, const std::wstring& target) {
  if (makeJunction(link, target))
    return isReparsePoint(link);
  CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  return isReparsePoint(link);
}

bool plantHardLink(const std::wstring& link, const std::wstring& target) {
  return CreateHardLinkW(link.c_str(), target.c_str(), nullptr) != 0;
}

bool plantFifo(const std::wstring&) {
  // Windows file systems have no FIFOs; named pipes live in their own
  // namespace, out of reach of a file path.
  return false;
}

bool canGiveToAnotherUser() {
  return false;
}

bool giveToAnotherUser(const std::wstring&) {
  return false;
}

bool canPlantAtOldLock() {
  return false;
}

bool plantAtOldLock(LockPlant, const std::wstring&) {
  return false;
}

struct HeldFile {
  util::ScopedFileHandle handle;
};

void HeldFileCloser::operator()(HeldFile* file) const {
  delete file;
}

std::unique_ptr<HeldFile, HeldFileCloser> holdLikeMarkTest(const std::wstring& path) {
  auto held = std::unique_ptr<HeldFile, HeldFileCloser>(new HeldFile);
  held->handle.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held->handle.valid())
    held.reset();
  return held;
}

}  // namespace logging_test
