// Authenticode verification through WinTrust and certificate names through
// Crypt32. A check by path lets WinVerifyTrust open the file itself; a check
// of an open file hands it the handle, so the bytes verified are those of
// the file the caller holds.
#include "trust/code_signature.h"

#include "util/win_support.h"
// WIN32_LEAN_AND_MEAN leaves these out of <windows.h>.
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cwchar>

namespace trust_internal {
bool acceptSignerChain(const std::wstring& chain);  // code_signature.cpp
}  // namespace trust_internal

namespace {

static_assert(sizeof(WINTRUST_FILE_INFO) == 16, "WINTRUST_FILE_INFO is 16 bytes on this target");
static_assert(sizeof(WINTRUST_DATA) == 48, "WINTRUST_DATA is 48 bytes on this target");

// One WinVerifyTrust verification of one file, named by path and, when the
// caller holds it open, given by handle (null: WinVerifyTrust opens the
// path). Once the verifying call has
// been made, the state it opened is released by close() or, failing that, by
// the destructor, so no path leaves it open. The records point into the
// object itself, so it is neither copied nor moved.
class WinTrustVerification {
 public:
  WinTrustVerification(const std::wstring& path, HANDLE file) : path_(path) {
    file_.cbStruct = sizeof(file_);
    file_.pcwszFilePath = path_.c_str();
    file_.hFile = file;
    file_.pgKnownSubject = nullptr;

    data_.cbStruct = sizeof(data_);
    data_.pPolicyCallbackData = nullptr;
    data_.pSIPClientData = nullptr;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.hWVTStateData = nullptr;
    data_.pwszURLReference = nullptr;
    data_.dwProvFlags = WTD_SAFER_FLAG;
    data_.dwUIContext = 0;
  }
  WinTrustVerification(const WinTrustVerification&) = delete;
  WinTrustVerification& operator=(const WinTrustVerification&) = delete;
  ~WinTrustVerification() {
    if (open_) {
      DWORD saved = GetLastError();
      close();
      SetLastError(saved);
    }
  }

  LONG verify() {
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    open_ = true;
    return call();
  }

  LONG close() {
    open_ = false;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    return call();
  }

  HANDLE state() const { return data_.hWVTStateData; }

 private:
  LONG call() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

  std::wstring path_;
  WINTRUST_FILE_INFO file_ = {};
  WINTRUST_DATA data_ = {};
  bool open_ = false;
};

// Owner of a LocalAlloc block.
class ScopedLocalMemory {
 public:
  explicit ScopedLocalMemory(HLOCAL memory) : memory_(memory) {}
  ScopedLocalMemory(const ScopedLocalMemory&) = delete;
  ScopedLocalMemory& operator=(const ScopedLocalMemory&) = delete;
  ~ScopedLocalMemory() {
    if (memory_ != nullptr) {
      DWORD saved = GetLastError();
      LocalFree(memory_);
      SetLastError(saved);
    }
  }

  HLOCAL get() const { return memory_; }

 private:
  HLOCAL memory_;
};

// Appends the names of the first signer's chain when WinVerifyTrust trusts
// the file; returns the status of the call that releases its state.
LONG appendSignerChainNames(const std::wstring& path, HANDLE file, std::wstring& chain) {
  WinTrustVerification verification(path, file);
  if (verification.verify() == 0) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(verification.state());
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr) {
      for (DWORD i = 0; i < signer->csCertChain; ++i) {
        CRYPT_PROVIDER_CERT* entry = WTHelperGetProvCertFromChain(signer, i);
        if (entry == nullptr)
          continue;
        std::wstring name;
        getCertificateDisplayName(entry->pCert, name);
        trust_internal::appendChainName(chain, name);
      }
    }
  }
  return verification.close();
}

bool isRegularFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool verifyFileSignature(const std::wstring& path) {
  std::wstring chain;
  getSignerChainNames(path, chain);
  return trust_internal::acceptSignerChain(chain);
}

bool verifyOpenFileSignature(OpenFileRef file, const std::wstring& path) {
  HANDLE handle = static_cast<HANDLE>(file);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !isRegularFile(handle))
    return false;
  // WinVerifyTrust reads through the handle; the image is read from its start.
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
    return false;
  std::wstring chain;
  appendSignerChainNames(path, handle, chain);
  return trust_internal::acceptSignerChain(chain);
}

long getSignerChainNames(const std::wstring& path, std::wstring& chain) {
  return appendSignerChainNames(path, nullptr, chain);
}

void getCertificateDisplayName(CertificateRef certificate, std::wstring& name) {
  if (certificate == nullptr)
    return;
  DWORD length =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // The length counts the terminator, so 1 is an empty name.
  if (length <= 1)
    return;
  ScopedLocalMemory buffer(LocalAlloc(LMEM_FIXED, length * sizeof(wchar_t)));
  if (buffer.get() == nullptr)
    return;
  wchar_t* text = static_cast<wchar_t*>(buffer.get());
  DWORD written =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, length);
  if (written == 0)
    return;
  name.assign(text, wcsnlen(text, length));
}
