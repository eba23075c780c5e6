// The Windows signature check against answers of WinVerifyTrust and the
// WTHelper functions that Wine's trust provider never gives: a scripted
// provider plays each one, and the check must reach the verdict the code
// calls for. Only status 0 with a readable signer chain may ever be trusted.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "trust/code_signature.h"
#include "trust/trust_provider_win.h"
#include "util/scoped_handle_win.h"
#include "util/scoped_resource.h"

namespace {

using testing_support::errorEntry;
using testing_support::LogCapture;
using testing_support::LogEntries;
using testing_support::testPkiSignerFile;

// Traits for util::ScopedResource: nullptr is the empty value, and close frees the CryptoAPI
// context, so each ScopedCertificate releases the one context it holds.
struct CertificateTraits {
  using Value = PCCERT_CONTEXT;
  static Value empty() { return nullptr; }
  static void close(Value certificate) { CertFreeCertificateContext(certificate); }
};
using ScopedCertificate = util::ScopedResource<CertificateTraits>;

// The certificates of a PEM file, in the file's order.
std::vector<ScopedCertificate> readCertificates(const std::wstring& path) {
  // The whole file is read as bytes; a file that cannot be opened gives an empty string and so no
  // certificates.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<ScopedCertificate> certificates;
  size_t begin = 0;
  // Each pass takes one block from a BEGIN marker through the end of the next END marker; a BEGIN
  // with no END after it ends the scan.
  while ((begin = pem.find("-----BEGIN CERTIFICATE-----", begin)) != std::string::npos) {
    const size_t end = pem.find(kEnd, begin);
    if (end == std::string::npos)
      break;
    const std::string block = pem.substr(begin, end + kEnd.size() - begin);
    // The next search starts at this END marker, which lies past the block just taken.
    begin = end;
    // CryptStringToBinaryA runs twice: first with no buffer to learn the DER size, then to decode
    // into a buffer of that size. Any failure stops the scan and returns the certificates read so
    // far.
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      break;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
      break;
    // A block whose DER yields no certificate context also stops the scan, so a later valid block
    // is never reached.
    ScopedCertificate certificate(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size));
    if (!certificate.valid())
      break;
    certificates.push_back(std::move(certificate));
  }
  return certificates;
}

// What the provider plays. Status 0 is "trusted"; then the WTHelper
// functions answer with provider data, a first signer and its chain, minus
// what the script leaves out.
struct Script {
  // Left implicit so that a case can write a bare status such as {0}; the defaults give a complete
  // answer with provider data, a signer and every chain entry.
  Script(LONG status,  // NOLINT(google-explicit-constructor)
         bool providerData = true,
         bool signer = true,
         std::vector<DWORD> missingEntries = {})
      : status(status),
        providerData(providerData),
        signer(signer),
        missingEntries(std::move(missingEntries)) {}

  LONG status;
  bool providerData;
  bool signer;
  // Chain indexes that getProvCertFromChain answers with nullptr, even though entries_ holds them.
  std::vector<DWORD> missingEntries;
};

// What one WinVerifyTrust call was handed.
struct VerifyCall {
  HWND window;
  GUID action;
  DWORD size;
  DWORD stateAction;
  HANDLE state;
  DWORD uiChoice;
  DWORD revocationChecks;
  DWORD unionChoice;
  DWORD provFlags;
  DWORD uiContext;
  // True only when policy callback data, SIP client data and the URL reference are all null.
  bool noCallbackOrUrl;
  // The file fields are filled only for WTD_CHOICE_FILE with a non-null pFile; otherwise they stay
  // zero and empty.
  DWORD fileInfoSize;
  std::wstring path;
  HANDLE file;
};

// Plays a script through the interface the check calls, records every call
// and checks that each WTHelper call is handed what an earlier answer gave.
class ScriptedTrustProvider : public trust_internal::TrustProvider {
 public:
  // A marker status returned only by the close call, so the test can see that closeStatus came
  // from the release and not from the verify status or its starting 0.
  static constexpr LONG kCloseStatus = 0x5A5A;

  ScriptedTrustProvider(const Script& script, const std::vector<ScopedCertificate>& chain)
      : script_(script) {
    // Each entry borrows the certificate's context without owning it, so the chain passed in must
    // outlive the provider, as the fixture's chain_ does.
    for (const ScopedCertificate& certificate : chain) {
      CRYPT_PROVIDER_CERT entry = {};
      entry.cbStruct = sizeof(entry);
      entry.pCert = certificate.get();
      entries_.push_back(entry);
    }
    signer_.cbStruct = sizeof(signer_);
    signer_.csCertChain = static_cast<DWORD>(entries_.size());
    // pasCertChain points into entries_, which is never resized after construction, so the pointer
    // stays valid.
    signer_.pasCertChain = entries_.data();
  }

  LONG verifyTrust(HWND window, GUID* action, WINTRUST_DATA* data) override {
    // Every call is recorded before it is answered, so the verify call and the close call both
    // appear in calls.
    VerifyCall call = {};
    call.window = window;
    call.action = *action;
    call.size = data->cbStruct;
    call.stateAction = data->dwStateAction;
    call.state = data->hWVTStateData;
    call.uiChoice = data->dwUIChoice;
    call.revocationChecks = data->fdwRevocationChecks;
    call.unionChoice = data->dwUnionChoice;
    call.provFlags = data->dwProvFlags;
    call.uiContext = data->dwUIContext;
    call.noCallbackOrUrl = data->pPolicyCallbackData == nullptr &&
                           data->pSIPClientData == nullptr && data->pwszURLReference == nullptr;
    if (data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile != nullptr) {
      call.fileInfoSize = data->pFile->cbStruct;
      call.path = data->pFile->pcwszFilePath != nullptr ? data->pFile->pcwszFilePath : L"";
      call.file = data->pFile->hFile;
    }
    calls.push_back(call);
    // Only the verify action gets the scripted status and a state handle; any other action, such
    // as the close, clears the state and returns kCloseStatus.
    if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
      // The state handle is the address of data_, so provDataFromStateData can check that it was
      // handed the handle this answer gave.
      data->hWVTStateData = state();
      return script_.status;
    }
    data->hWVTStateData = nullptr;
    return kCloseStatus;
  }

  CRYPT_PROVIDER_DATA* provDataFromStateData(HANDLE state) override {
    ++helperCalls;
    EXPECT_EQ(state, this->state());
    return script_.providerData ? &data_ : nullptr;
  }

  CRYPT_PROVIDER_SGNR* getProvSignerFromChain(CRYPT_PROVIDER_DATA* data,
                                              DWORD signerIndex,
                                              BOOL counterSigner,
                                              DWORD counterSignerIndex) override {
    ++helperCalls;
    EXPECT_EQ(data, &data_);
    // The check must ask for the first signer itself, never for a countersigner.
    EXPECT_EQ(signerIndex, 0u);
    EXPECT_EQ(counterSigner, FALSE);
    EXPECT_EQ(counterSignerIndex, 0u);
    return script_.signer ? &signer_ : nullptr;
  }

  CRYPT_PROVIDER_CERT* getProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) override {
    ++helperCalls;
    EXPECT_EQ(signer, &signer_);
    // A scripted missing index answers nullptr first; an index past the end of the chain also
    // answers nullptr.
    for (DWORD missing : script_.missingEntries) {
      if (missing == index)
        return nullptr;
    }
    return index < entries_.size() ? &entries_[index] : nullptr;
  }

  HANDLE state() { return static_cast<HANDLE>(&data_); }

  std::vector<VerifyCall> calls;
  // Counts all three WTHelper calls together, so the test can require none when the status is not
  // 0.
  int helperCalls = 0;

 private:
  Script script_;
  CRYPT_PROVIDER_DATA data_ = {};
  CRYPT_PROVIDER_SGNR signer_ = {};
  std::vector<CRYPT_PROVIDER_CERT> entries_;
};

// Keeps an unsigned bit pattern as a LONG, so a braced case can hold codes above INT32_MAX without
// a narrowing error; for example, 0x80000000 becomes -2147483648.
constexpr LONG code(uint32_t value) {
  return static_cast<LONG>(value);
}

class TrustProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected publisher's leaf, intermediate and root.
    chain_ = readCertificates(testPkiSignerFile(L"norvale", L"bundle.pem"));
    // Every case then sees a three-entry chain with indexes 0, 1 and 2, which the missing-entry
    // scripts name.
    ASSERT_EQ(chain_.size(), 3u) << "the test PKI's norvale bundle";
  }

  std::vector<ScopedCertificate> chain_;
};

TEST_F(TrustProviderTest, EveryAnswerGetsItsVerdictAndOnlyZeroIsTrusted) {
  const std::wstring kExpected = kExpectedPublisherChain;
  const std::wstring kPublisherAndRoot =
      L"Norvale Systems Rorezididizu{|}VeriSign Class 3 Public Primary Certification Authority - "
      L"G5";
  const LogEntries kMismatch = {
      errorEntry(L"Kestrel Helper: Process certificate didnt match to Norvale certificate!")};
  // Each case pairs a scripted answer with the names the verifier must collect, the verdict after
  // judging, and the log that judging must write.
  const struct {
    const char* what;
    Script script;
    SignatureVerdict verdict;  // the check's, after the publisher is judged
    std::wstring chain;
    LogEntries logged;
  } cases[] = {
      {"trusted", {0}, SignatureVerdict::kTrusted, kExpected, {}},
      {"no signature", {TRUST_E_NOSIGNATURE}, SignatureVerdict::kNoSignature, L"", {}},
      {"subject of no known form",
       {TRUST_E_SUBJECT_FORM_UNKNOWN},
       SignatureVerdict::kNoSignature,
       L"",
       {}},
      {"bad digest", {TRUST_E_BAD_DIGEST}, SignatureVerdict::kMismatch, L"", {}},
      {"undecodable signature", {CRYPT_E_ASN1_BADTAG}, SignatureVerdict::kMismatch, L"", {}},
      {"untrusted root", {CERT_E_UNTRUSTEDROOT}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"chain not built", {CERT_E_CHAINING}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"subject not trusted",
       {TRUST_E_SUBJECT_NOT_TRUSTED},
       SignatureVerdict::kUntrustedChain,
       L"",
       {}},
      {"expired", {CERT_E_EXPIRED}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"revoked", {CERT_E_REVOKED}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"revoked (CryptoAPI)", {CRYPT_E_REVOKED}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"explicitly distrusted",
       {TRUST_E_EXPLICIT_DISTRUST},
       SignatureVerdict::kUntrustedChain,
       L"",
       {}},
      {"no signer certificate",
       {TRUST_E_NO_SIGNER_CERT},
       SignatureVerdict::kUntrustedChain,
       L"",
       {}},
      {"wrong usage", {CERT_E_WRONG_USAGE}, SignatureVerdict::kUntrustedChain, L"", {}},
      {"file not found",
       {code(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))},
       SignatureVerdict::kUnreadable,
       L"",
       {}},
      {"sharing violation",
       {code(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION))},
       SignatureVerdict::kUnreadable,
       L"",
       {}},
      {"plain Win32 error", {ERROR_ACCESS_DENIED}, SignatureVerdict::kUnreadable, L"", {}},
      {"unexpected failure", {code(0x80004005)}, SignatureVerdict::kUnreadable, L"", {}},
      {"unexpected success code", {1}, SignatureVerdict::kUnreadable, L"", {}},
      {"unexpected negative code", {code(0x80000000)}, SignatureVerdict::kUnreadable, L"", {}},
      // Status 0, but the WTHelper functions have nothing to name.
      {"no provider data", {0, false}, SignatureVerdict::kUnreadable, L"", {}},
      {"no signer", {0, true, false}, SignatureVerdict::kUnreadable, L"", {}},
      {"no chain entries", {0, true, true, {0, 1, 2}}, SignatureVerdict::kUnreadable, L"", {}},
      // A missing entry is skipped; the names left are judged as they are.
      {"no intermediate entry",
       {0, true, true, {1}},
       SignatureVerdict::kWrongPublisher,
       kPublisherAndRoot,
       kMismatch},
  };
  // The path is only recorded, because the scripted provider opens nothing, so the file need not
  // exist.
  const std::wstring path = L"C:\\programs\\probe.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh provider for each case, so calls and helperCalls start empty.
    ScriptedTrustProvider provider(c.script, chain_);
    trust_internal::ChainNames names;
    // Starting at 0 lets the later check against kCloseStatus prove that the function wrote the
    // release status.
    LONG closeStatus = 0;
    const SignatureVerdict verifier =
        trust_internal::appendSignerChainNamesWith(provider, path, nullptr, names, closeStatus);
    EXPECT_EQ(trust_internal::joinChainNames(names), c.chain);
    // This is the verifier's own rule, kTrusted exactly when the status is 0 and at least one name
    // was read. In "no intermediate entry", two names remain and the verifier returns kTrusted;
    // only judging turns that into kWrongPublisher.
    EXPECT_EQ(verifier == SignatureVerdict::kTrusted, c.script.status == 0 && !names.empty());
    {
      // What checkOpenFileSignature makes of it.
      LogCapture log;
      // judgeSignerNames weighs the verifier's verdict together with the names; each case must
      // give its verdict and log exactly what the case lists.
      EXPECT_EQ(trust_internal::judgeSignerNames(verifier, names), c.verdict);
      EXPECT_EQ(log.entries(), c.logged);
    }
    {
      // What verifyFileSignature makes of it.
      LogCapture log;
      // acceptSignerNames sees only the names. For a nonzero status they are empty and it must
      // refuse; otherwise it must agree with judgeSignerNames and write the same log.
      EXPECT_EQ(trust_internal::acceptSignerNames(names), c.verdict == SignatureVerdict::kTrusted);
      EXPECT_EQ(log.entries(), c.logged);
    }

    // One verification, whose state is always released; the WTHelper
    // functions are asked only about a file WinVerifyTrust trusted.
    ASSERT_EQ(provider.calls.size(), 2u);
    // The verify call comes first and carries no state from any earlier call.
    EXPECT_EQ(provider.calls[0].stateAction, static_cast<DWORD>(WTD_STATEACTION_VERIFY));
    EXPECT_EQ(provider.calls[0].state, nullptr);
    EXPECT_EQ(provider.calls[1].stateAction, static_cast<DWORD>(WTD_STATEACTION_CLOSE));
    // The close call must hand back the very state handle that the verify answer gave.
    EXPECT_EQ(provider.calls[1].state, provider.state());
    EXPECT_EQ(closeStatus, ScriptedTrustProvider::kCloseStatus);
    // With a nonzero status, the WTHelper functions must not be consulted at all.
    if (c.script.status != 0) {
      EXPECT_EQ(provider.helperCalls, 0);
    }
  }
}

TEST_F(TrustProviderTest, VerifierIsHandedTheRecordsAsPublished) {
  testing_support::ScopedTempDir folder;
  const std::wstring path = folder.file(L"program.exe");
  { std::ofstream(std::filesystem::path(path)) << "MZ"; }
  // The handle is held open with read sharing only while the check runs, for the by-handle pass.
  util::ScopedFileHandle open(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(open.valid());
  const GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // By name, WinVerifyTrust opens the file; held open, it reads the handle.
  for (HANDLE file : {static_cast<HANDLE>(nullptr), open.get()}) {
    SCOPED_TRACE(file == nullptr ? "by name" : "by handle");
    // A nonzero status limits the provider to the verify and close calls, whose records are then
    // compared field by field.
    ScriptedTrustProvider provider(Script{TRUST_E_NOSIGNATURE}, chain_);
    trust_internal::ChainNames names;
    LONG closeStatus = 0;
    trust_internal::appendSignerChainNamesWith(provider, path, file, names, closeStatus);
    ASSERT_EQ(provider.calls.size(), 2u);
    // Both calls must carry identical fields, so the close call is handed the same request as the
    // verify call.
    for (const VerifyCall& call : provider.calls) {
      EXPECT_EQ(call.window, static_cast<HWND>(INVALID_HANDLE_VALUE));
      EXPECT_TRUE(IsEqualGUID(call.action, kGenericVerifyV2));
      EXPECT_EQ(call.size, 48u);
      EXPECT_EQ(call.uiChoice, static_cast<DWORD>(WTD_UI_NONE));
      EXPECT_EQ(call.revocationChecks, static_cast<DWORD>(WTD_REVOKE_NONE));
      EXPECT_EQ(call.unionChoice, static_cast<DWORD>(WTD_CHOICE_FILE));
      EXPECT_EQ(call.provFlags, static_cast<DWORD>(WTD_SAFER_FLAG));
      EXPECT_EQ(call.uiContext, 0u);
      EXPECT_TRUE(call.noCallbackOrUrl);
      EXPECT_EQ(call.fileInfoSize, 16u);
      // The path is passed in both passes; hFile is null by name and the held handle by handle.
      EXPECT_EQ(call.path, path);
      EXPECT_EQ(call.file, file);
    }
  }
}

}  // namespace
