// Whether a program file may be trusted: the platform's trust verifier must
// accept the file's signature, and the display names of the signer's
// certificate chain, joined with "{|}", must contain kExpectedPublisherChain.
//
// The verifier is WinVerifyTrust (Authenticode) on Windows. On Linux it is a
// detached DER CMS signature at the file's path + ".sig" over the file's
// exact bytes, checked against OpenSSL's default trust store (so
// SSL_CERT_FILE and SSL_CERT_DIR apply), without revocation checks, with a
// leaf that must carry the code-signing extended key usage.
//
// No state survives a call: each call opens and releases its own verifier
// state. Main thread only. Nothing is thrown except std::bad_alloc.
#ifndef KESTREL_TRUST_CODE_SIGNATURE_H_
#define KESTREL_TRUST_CODE_SIGNATURE_H_

#include <string>
#include <vector>

// Signing certificate first, then the intermediate issuer, then the root.
inline constexpr wchar_t kExpectedPublisherChain[] =
    L"Norvale Systems Rorezididizu{|}VeriSign Class 3 Code Signing 2010 CA{|}VeriSign Class 3 "
    L"Public Primary Certification Authority - G5";
inline constexpr wchar_t kChainNameSeparator[] = L"{|}";

// False for a file the verifier rejects (unsigned, tampered, missing, not
// trusted) without logging; false with an ERROR line when the signer chain
// lacks the expected publisher chain.
bool verifyFileSignature(const std::wstring& path);

// An open file as the platform has it: a file HANDLE on Windows, a
// descriptor on Linux.
#ifdef _WIN32
using OpenFileRef = void*;
#else
using OpenFileRef = int;
#endif

// As verifyFileSignature, but the bytes verified are those of the open file,
// read from its start, so that renaming or rewriting the name afterwards
// cannot change what was checked. `path` is the name the file was opened by:
// on Linux the detached signature is read from path + ".sig"; on Windows it
// is the name WinVerifyTrust reports. A file that is not a regular file is
// refused.
bool verifyOpenFileSignature(OpenFileRef file, const std::wstring& path);

// What the signature check made of a file, for the log: verifyOpenFileSignature
// is checkOpenFileSignature(...) == kTrusted, and logs the same.
enum class SignatureVerdict {
  kTrusted,
  kNoSignature,     // no signature at all (no .sig file on Linux)
  kMismatch,        // a signature that does not match the file's bytes
  kUntrustedChain,  // the signer's chain is not trusted or not for code signing
  kWrongPublisher,  // trusted, but not the expected publisher's chain
  kUnreadable,      // the file, or the verifier, could not be used
};
SignatureVerdict checkOpenFileSignature(OpenFileRef file, const std::wstring& path);
// A few words for the log: "signature does not match the file", ...
const wchar_t* signatureVerdictText(SignatureVerdict verdict);

// Appends the display names of the first signer's certificate chain, signing
// certificate first, to chain; appends nothing when the verifier rejects the
// file. Returns the status of the call that releases the verifier state
// (WinVerifyTrust with WTD_STATEACTION_CLOSE); Linux has no such state and
// returns 0. Callers ignore it.
long getSignerChainNames(const std::wstring& path, std::wstring& chain);

namespace trust_internal {

// Appends name to chain, preceded by the separator when chain is not empty.
// An empty name is left out, separator and all.
void appendChainName(std::wstring& chain, const std::wstring& name);
std::wstring joinChainNames(const std::vector<std::wstring>& names);

// The verdict on the signer chain text of a file the verifier accepted
// (empty when it did not): true when it holds the expected publisher chain,
// otherwise false with the ERROR line about the publisher.
bool acceptSignerChain(const std::wstring& chain);
// The same as a verdict, after the verifier's own: kWrongPublisher when the
// verifier trusted the file but the publisher is not the expected one.
SignatureVerdict judgeSignerChain(SignatureVerdict verifier, const std::wstring& chain);

// True when chain holds kExpectedPublisherChain as a contiguous run of code
// units, at any position.
bool containsExpectedPublisherChain(const std::wstring& chain);

}  // namespace trust_internal

#endif  // KESTREL_TRUST_CODE_SIGNATURE_H_
