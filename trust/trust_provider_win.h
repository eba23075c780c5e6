// The WinTrust calls of the Windows signature check, behind a small
// interface, so that a test can play the answers Windows gives and the
// system under test does not (Wine's trust provider returns few of the
// failure codes, so without this the check's answer to most of them would
// never run). Windows only: included by *_win.cpp sources alone.
//
// The shipped programs only ever use the system's provider, wintrust.dll
// from the system folder, which the check loads itself: nothing in the
// environment, the command line or a file chooses another. A replacement
// reaches the check only as an argument to appendSignerChainNamesWith,
// which the tests call directly.
#ifndef KESTREL_TRUST_TRUST_PROVIDER_WIN_H_
#define KESTREL_TRUST_TRUST_PROVIDER_WIN_H_

#include <string>

#include "trust/code_signature.h"
#include "util/win_support.h"
// WIN32_LEAN_AND_MEAN leaves these out of <windows.h>.
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

namespace trust_internal {

// WinVerifyTrust and the three WTHelper functions the check uses, with the
// system's signatures and meanings. Called on the checking thread only.
class TrustProvider {
 public:
  virtual ~TrustProvider() = default;
  virtual LONG verifyTrust(HWND window, GUID* action, WINTRUST_DATA* data) = 0;
  virtual CRYPT_PROVIDER_DATA* provDataFromStateData(HANDLE state) = 0;
  virtual CRYPT_PROVIDER_SGNR* getProvSignerFromChain(CRYPT_PROVIDER_DATA* data,
                                                      DWORD signerIndex,
                                                      BOOL counterSigner,
                                                      DWORD counterSignerIndex) = 0;
  virtual CRYPT_PROVIDER_CERT* getProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) = 0;
};

// One verification of the file through provider: by handle when file is
// not null, else WinVerifyTrust opens path. When the provider trusts the
// file (status 0), appends the display names of its first signer's chain
// (certificate names through Crypt32 from the system folder). Returns the
// verifier's verdict: kTrusted only for status 0 with at least one name
// read, whoever the names are; every other status is a failure, and a
// status the check does not know is kUnreadable. The verification state is
// always released, and closeStatus is the status of the call that released
// it. The public checks are this with the system's provider, judged by
// judgeSignerNames (or acceptSignerNames on the names).
SignatureVerdict appendSignerChainNamesWith(TrustProvider& provider,
                                            const std::wstring& path,
                                            HANDLE file,
                                            ChainNames& names,
                                            LONG& closeStatus);

}  // namespace trust_internal

#endif  // KESTREL_TRUST_TRUST_PROVIDER_WIN_H_
