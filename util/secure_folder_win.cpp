// Windows: a folder is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT),
// judged by the security descriptor of that handle, and repaired through the
// same handle, so a name swapped for a junction after the check is never
// the one used or changed. The protected DACL names SYSTEM and
// Administrators as the only writers and gives OWNER RIGHTS read access
// only, so an owner that is the user (whose unelevated programs share the
// owner's SID) keeps no implicit right to change the DACL back.
#include "util/secure_folder.h"

#include "util/current_user_win.h"
#include "util/path.h"
#include "util/scoped_handle_win.h"
#include "util/text.h"
#include "util/win_support.h"

#include <vector>

namespace util {

namespace {

// Full control for SYSTEM and Administrators; read and traverse for the
// owner's implicit rights and, unless private, for Users. Protected: no
// entry is inherited from the parent.
constexpr wchar_t kSharedDacl[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;OW)(A;OICI;0x1200a9;;;BU)";
constexpr wchar_t kPrivateDacl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;OW)";

// Every right that changes the folder, its entries or who may do so.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool isSystemOrAdministrators(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

std::string errorText(DWORD error) {
  return "system error " + std::to_string(error);
}

std::string narrow(const std::wstring& text) {
  std::string out;
  toUtf8(text, out);
  return out;
}

FolderFacts factsOf(DWORD attributes, PSECURITY_DESCRIPTOR descriptor, PSID currentUser) {
  FolderFacts facts;
  facts.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner) {
    facts.ownedByHelper =
        isSystemOrAdministrators(owner) || (currentUser && EqualSid(owner, currentUser));
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl ||
      !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    facts.othersMayWrite = true;  // no DACL: everyone may do everything
    return facts;
  }
  // An owner has READ_CONTROL and WRITE_DAC without any entry, unless an
  // OWNER RIGHTS entry says otherwise: an owner that is the user (whose
  // unelevated programs carry the same SID) could open the folder again.
  bool ownerRightsLimited = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      facts.othersMayWrite = true;
      break;
    }
    if (header->AceType == ACCESS_DENIED_ACE_TYPE)
      continue;
    if ((header->AceFlags & INHERITED_ACE) != 0) {
      facts.othersMayWrite = true;
      break;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Object and callback entries: too many shapes to trust.
      facts.othersMayWrite = true;
      break;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      ownerRightsLimited = true;
      if ((ace->Mask & kWriteRights) != 0) {
        facts.othersMayWrite = true;
        break;
      }
      continue;
    }
    if ((ace->Mask & kWriteRights) != 0 && !isSystemOrAdministrators(sid)) {
      facts.othersMayWrite = true;
      break;
    }
  }
  if (!ownerRightsLimited && owner && !isSystemOrAdministrators(owner))
    facts.othersMayWrite = true;
  return facts;
}

// The folder's attributes, asked by handle and by name: Wine marks a Unix
// symbolic link to a folder as a reparse point only in the attributes it
// gives for the name.
bool attributesOf(HANDLE folder, const std::wstring& path, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD byName = GetFileAttributesW(path.c_str());
  if (byName == INVALID_FILE_ATTRIBUTES || !GetFileInformationByHandle(folder, &info))
    return false;
  attributes = info.dwFileAttributes | (byName & FILE_ATTRIBUTE_REPARSE_POINT);
  return true;
}

}  // namespace

bool folderFactsFromSddl(uint32_t attributes,
                         const std::wstring& sddl,
                         const std::wstring& currentUser,
                         FolderFacts& facts) {
  ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  ScopedLocalMemory<PSID> user;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            descriptor.receive(), nullptr) ||
      !ConvertStringSidToSidW(currentUser.c_str(), user.receive())) {
    return false;
  }
  facts = factsOf(attributes, descriptor.get(), user.get());
  return true;
}

bool makeSecureFolder(const std::wstring& path, bool privateToUser, std::string& reason) {
  if (!IsUserAnAdmin()) {
    // Unelevated, the helper writes only what its user may write anyway,
    // and a DACL for Administrators would lock that user out.
    const int created = createDirectoryTree(path);
    if (created == 0 || created == kErrorAlreadyExists)
      return true;
    reason = "cannot create " + narrow(path) + ": " + errorText(static_cast<DWORD>(created));
    return false;
  }
  const wchar_t* dacl = privateToUser ? kPrivateDacl : kSharedDacl;
  ScopedLocalMemory<PSECURITY_DESCRIPTOR> wanted;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, wanted.receive(),
                                                            nullptr)) {
    reason = "cannot build the folder's DACL: " + errorText(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), wanted.get(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
    reason = "cannot create " + narrow(path) + ": " + errorText(GetLastError());
    return false;
  }
  // No delete sharing: the folder stays where it is while it is judged and
  // repaired.
  ScopedFileHandle folder(
      CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD found = 0;
  if (!folder.valid() || !attributesOf(folder.get(), path, found)) {
    reason = "cannot open " + narrow(path) + ": " + errorText(GetLastError());
    return false;
  }
  ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  PSID owner = nullptr;
  PACL current = nullptr;
  std::vector<unsigned char> user;
  if (GetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &current, nullptr, descriptor.receive()) != ERROR_SUCCESS ||
      !currentUserSid(user)) {
    reason = "cannot read the owner and DACL of " + narrow(path);
    return false;
  }
  switch (judgeFolder(factsOf(found, descriptor.get(), user.data()))) {
    case FolderVerdict::kUse:
      return true;
    case FolderVerdict::kRepair:
      break;
    case FolderVerdict::kRefuse:
      reason =
          narrow(path) + ((found & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? " is a link or junction"
                          : (found & FILE_ATTRIBUTE_DIRECTORY) == 0   ? " is not a folder"
                                                                      : " belongs to another user");
      return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL protectedDacl = nullptr;
  GetSecurityDescriptorDacl(wanted.get(), &present, &protectedDacl, &defaulted);
  // Administrators as owner where the system lets us; the DACL is what
  // counts, so a refused owner change is no failure.
  alignas(SID) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    SetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators,
                    nullptr, nullptr, nullptr);
  }
  const DWORD error = SetSecurityInfo(
      folder.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, protectedDacl, nullptr);
  if (error != ERROR_SUCCESS) {
    reason = "cannot close " + narrow(path) + " to other users: " + errorText(error);
    return false;
  }
  return true;
}

std::wstring protectedTempFolder() {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)) ||
      buffer[0] == L'\0') {
    return std::wstring();
  }
  std::wstring folder = buffer;
  if (!appendPath(folder, L"Kestrel"))
    return std::wstring();
  return folder + L"\\";
}

bool helperMovesTempFolder(const std::wstring&) {
  return IsUserAnAdmin() != FALSE;
}

bool helperTempPath(std::wstring& out, std::string& reason) {
  std::wstring temp;
  if (!getTempPath(temp))
    return false;
  if (!helperMovesTempFolder(temp)) {
    out = temp;
    return true;
  }
  // The elevated helper's %TEMP% is its user's, which every unelevated
  // program of that user may write.
  std::wstring folder = protectedTempFolder();
  if (folder.empty()) {
    reason = "cannot tell where the ProgramData folder is";
    return false;
  }
  if (!makeSecureFolder(folder.substr(0, folder.size() - 1), false, reason))
    return false;
  out = folder;
  return true;
}

}  // namespace util
