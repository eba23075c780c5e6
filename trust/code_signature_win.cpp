// Authenticode verification through WinTrust and certificate names through
// Crypt32. A check by path lets WinVerifyTrust open the file itself; a check
// of an open file hands it the handle, so the bytes verified are those of
// the file the caller holds.
//
// Neither DLL is in the program's import table: each check loads them from
// the system folder (util::SystemLibrary), so a wintrust.dll or crypt32.dll
// planted beside the elevated helper is never loaded. A DLL or function
// that cannot be had makes the check fail.
#include "trust/code_signature.h"

#include "trust/trust_provider_win.h"
#include "util/scoped_handle_win.h"
#include "util/system_library_win.h"
#include "util/win_support.h"

#include <cwchar>

namespace {

static_assert(sizeof(WINTRUST_FILE_INFO) == 16, "WINTRUST_FILE_INFO is 16 bytes on this target");
static_assert(sizeof(WINTRUST_DATA) == 48, "WINTRUST_DATA is 48 bytes on this target");

// Newer than MinGW-w64's <winerror.h>.
constexpr LONG kTrustMalformedSignature = static_cast<LONG>(0x80096011);
// The CRYPT_E_ASN1_* codes, first to last: a signature whose encoding
// cannot be decoded.
constexpr ULONG kAsn1ErrorsFirst = static_cast<ULONG>(CRYPT_E_ASN1_ERROR);
constexpr ULONG kAsn1ErrorsLast = static_cast<ULONG>(CRYPT_E_ASN1_NOEOD);

// The system's trust provider: the WinTrust functions a check uses, from
// wintrust.dll in the system folder. ok() is false when the DLL or any of
// them is missing; error() then holds the system's reason, and the
// provider must not be used.
class SystemTrustProvider : public trust_internal::TrustProvider {
 public:
  SystemTrustProvider() : library_(L"wintrust.dll") {
    ok_ = library_.resolve("WinVerifyTrust", verifyTrust_) &&
          library_.resolve("WTHelperProvDataFromStateData", provDataFromStateData_) &&
          library_.resolve("WTHelperGetProvSignerFromChain", getProvSignerFromChain_) &&
          library_.resolve("WTHelperGetProvCertFromChain", getProvCertFromChain_);
    if (!ok_)
      error_ = GetLastError();
  }
  SystemTrustProvider(const SystemTrustProvider&) = delete;
  SystemTrustProvider& operator=(const SystemTrustProvider&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }

  LONG verifyTrust(HWND window, GUID* action, WINTRUST_DATA* data) override {
    return verifyTrust_(window, action, data);
  }
  CRYPT_PROVIDER_DATA* provDataFromStateData(HANDLE state) override {
    return provDataFromStateData_(state);
  }
  CRYPT_PROVIDER_SGNR* getProvSignerFromChain(CRYPT_PROVIDER_DATA* data,
                                              DWORD signerIndex,
                                              BOOL counterSigner,
                                              DWORD counterSignerIndex) override {
    return getProvSignerFromChain_(data, signerIndex, counterSigner, counterSignerIndex);
  }
  CRYPT_PROVIDER_CERT* getProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) override {
    return getProvCertFromChain_(signer, index);
  }

 private:
  util::SystemLibrary library_;
  bool ok_ = false;
  DWORD error_ = ERROR_SUCCESS;
  decltype(&::WinVerifyTrust) verifyTrust_ = nullptr;
  decltype(&::WTHelperProvDataFromStateData) provDataFromStateData_ = nullptr;
  decltype(&::WTHelperGetProvSignerFromChain) getProvSignerFromChain_ = nullptr;
  decltype(&::WTHelperGetProvCertFromChain) getProvCertFromChain_ = nullptr;
};

// The Crypt32 function that names a certificate, from crypt32.dll in the
// system folder; null when it cannot be had.
class Crypt32Functions {
 public:
  Crypt32Functions() : library_(L"crypt32.dll") {
    library_.resolve("CertGetNameStringW", getNameString);
  }
  Crypt32Functions(const Crypt32Functions&) = delete;
  Crypt32Functions& operator=(const Crypt32Functions&) = delete;

  decltype(&::CertGetNameStringW) getNameString = nullptr;

 private:
  util::SystemLibrary library_;
};

// One WinVerifyTrust verification of one file, named by path and, when the
// caller holds it open, given by handle (null: WinVerifyTrust opens the
// path). Once the verifying call has
// been made, the state it opened is released by close() or, failing that, by
// the destructor, so no path leaves it open. The records point into the
// object itself, so it is neither copied nor moved. The provider must
// outlive it.
class WinTrustVerification {
 public:
  WinTrustVerification(trust_internal::TrustProvider& provider,
                       const std::wstring& path,
                       HANDLE file)
      : provider_(provider), path_(path) {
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
    return provider_.verifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

  trust_internal::TrustProvider& provider_;
  std::wstring path_;
  WINTRUST_FILE_INFO file_ = {};
  WINTRUST_DATA data_ = {};
  bool open_ = false;
};

// What a WinVerifyTrust status other than success says about the file. A
// signature that cannot be decoded counts as one that does not match, as
// an unreadable detached signature does on Linux.
SignatureVerdict verdictOfTrustStatus(LONG status) {
  const ULONG code = static_cast<ULONG>(status);
  if (code >= kAsn1ErrorsFirst && code <= kAsn1ErrorsLast)
    return SignatureVerdict::kMismatch;
  switch (status) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return SignatureVerdict::kNoSignature;
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE:
    case NTE_BAD_SIGNATURE:
    case CRYPT_E_BAD_MSG:
    case kTrustMalformedSignature:
      return SignatureVerdict::kMismatch;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_UNTRUSTEDCA:
    case CERT_E_CHAINING:
    case CERT_E_ISSUERCHAINING:
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
    case CERT_E_ROLE:
    case CERT_E_PATHLENCONST:
    case CERT_E_CRITICAL:
    case CERT_E_MALFORMED:
    case CERT_E_REVOKED:
    case CERT_E_REVOCATION_FAILURE:
    case CERT_E_INVALID_POLICY:
    case CERT_E_INVALID_NAME:
    case CRYPT_E_REVOKED:
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_CERT_SIGNATURE:
    case TRUST_E_BASIC_CONSTRAINTS:
    case TRUST_E_NO_SIGNER_CERT:
    case TRUST_E_COUNTER_SIGNER:
    case TRUST_E_TIME_STAMP:
    case TRUST_E_FINANCIAL_CRITERIA:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return SignatureVerdict::kUntrustedChain;
    default:
      return SignatureVerdict::kUnreadable;
  }
}

// The certificate's simple display name through the resolved function;
// name is left unchanged when there is none or it cannot be read.
void certificateDisplayName(const Crypt32Functions& crypt32,
                            PCCERT_CONTEXT certificate,
                            std::wstring& name) {
  if (certificate == nullptr || crypt32.getNameString == nullptr)
    return;
  DWORD length =
      crypt32.getNameString(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // The length counts the terminator, so 1 is an empty name.
  if (length <= 1)
    return;
  util::ScopedLocalMemory<> buffer(LocalAlloc(LMEM_FIXED, length * sizeof(wchar_t)));
  if (!buffer.valid())
    return;
  wchar_t* text = static_cast<wchar_t*>(buffer.get());
  DWORD written =
      crypt32.getNameString(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text, length);
  if (written == 0)
    return;
  name.assign(text, wcsnlen(text, length));
}

// appendSignerChainNamesWith through the system's provider; when WinTrust
// cannot be loaded, kUnreadable with the reason as an HRESULT in
// closeStatus.
SignatureVerdict appendSignerChainNames(const std::wstring& path,
                                        HANDLE file,
                                        trust_internal::ChainNames& names,
                                        LONG& closeStatus) {
  SystemTrustProvider wintrust;
  if (!wintrust.ok()) {
    closeStatus = HRESULT_FROM_WIN32(wintrust.error());
    return SignatureVerdict::kUnreadable;
  }
  return trust_internal::appendSignerChainNamesWith(wintrust, path, file, names, closeStatus);
}

bool isRegularFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

namespace trust_internal {

SignatureVerdict appendSignerChainNamesWith(TrustProvider& provider,
                                            const std::wstring& path,
                                            HANDLE file,
                                            ChainNames& names,
                                            LONG& closeStatus) {
  Crypt32Functions crypt32;
  WinTrustVerification verification(provider, path, file);
  const LONG status = verification.verify();
  SignatureVerdict verdict = verdictOfTrustStatus(status);
  if (status == 0) {
    CRYPT_PROVIDER_DATA* data = provider.provDataFromStateData(verification.state());
    CRYPT_PROVIDER_SGNR* signer =
        data ? provider.getProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
    verdict = signer != nullptr && crypt32.getNameString != nullptr ? SignatureVerdict::kTrusted
                                                                    : SignatureVerdict::kUnreadable;
    if (verdict == SignatureVerdict::kTrusted) {
      const size_t before = names.size();
      for (DWORD i = 0; i < signer->csCertChain; ++i) {
        CRYPT_PROVIDER_CERT* entry = provider.getProvCertFromChain(signer, i);
        if (entry == nullptr)
          continue;
        std::wstring name;
        certificateDisplayName(crypt32, entry->pCert, name);
        appendChainName(names, name);
      }
      // No name could be read: nothing says who signed the file.
      if (names.size() == before)
        verdict = SignatureVerdict::kUnreadable;
    }
  }
  closeStatus = verification.close();
  return verdict;
}

}  // namespace trust_internal

bool verifyFileSignature(const std::wstring& path) {
  trust_internal::ChainNames names;
  LONG closeStatus = 0;
  appendSignerChainNames(path, nullptr, names, closeStatus);
  return trust_internal::acceptSignerNames(names);
}

SignatureVerdict checkOpenFileSignature(OpenFileRef file, const std::wstring& path) {
  HANDLE handle = static_cast<HANDLE>(file);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !isRegularFile(handle))
    return SignatureVerdict::kUnreadable;
  // WinVerifyTrust reads through the handle; the image is read from its start.
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
    return SignatureVerdict::kUnreadable;
  trust_internal::ChainNames names;
  LONG closeStatus = 0;
  const SignatureVerdict verdict = appendSignerChainNames(path, handle, names, closeStatus);
  return trust_internal::judgeSignerNames(verdict, names);
}

long getSignerChainNames(const std::wstring& path, std::wstring& chain) {
  trust_internal::ChainNames names;
  LONG closeStatus = 0;
  appendSignerChainNames(path, nullptr, names, closeStatus);
  for (const std::wstring& name : names)
    trust_internal::appendChainName(chain, name);
  return closeStatus;
}
