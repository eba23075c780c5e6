// Whether a program file may be trusted: the platform's trust verifier must
// accept the file's signature, and the display names of the signer's
// certificate chain must hold the names of kExpectedPublisherChain as whole,
// contiguous entries. The names are compared as a list: a certificate whose
// name holds "{|}" or a control character makes the chain untrusted.
//
// Input is bounded before it is read: a program file larger than
// kMaxSignedFileBytes is refused before any byte is hashed, and on Linux a
// detached signature larger than kMaxSignatureFileBytes before it is read.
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

#include <cstdint>
#include <string>
#include <vector>

#include "util/native_handle.h"

// Signing certificate first, then the intermediate issuer, then the root.
inline constexpr wchar_t kExpectedPublisherChain[] =
    L"Norvale Systems Rorezididizu{|}VeriSign Class 3 Code Signing 2010 CA{|}VeriSign Class 3 "
    L"Public Primary Certification Authority - G5";
inline constexpr wchar_t kChainNameSeparator[] = L"{|}";

// The largest file the check hashes: a few seconds of reading and hashing,
// and far more than any installer needs. A check of a
// larger file would keep the elevated helper busy for as long as its owner
// likes (a sparse file can claim exabytes).
inline constexpr uint64_t kMaxSignedFileBytes = uint64_t{2} << 30;  // 2 GiB
// The largest detached signature read (Linux): a CMS signature with a chain
// of three certificates takes a few KiB.
inline constexpr uint64_t kMaxSignatureFileBytes = uint64_t{1} << 20;  // 1 MiB

// False for a file the verifier rejects (unsigned, tampered, missing, not
// trusted) without logging; false with an ERROR line when the signer chain
// lacks the expected publisher chain.
bool verifyFileSignature(const std::wstring& path);

// An open file as the platform has it: a file HANDLE on Windows, a
// descriptor on Linux; util::NativeHandle owns one.
using OpenFileRef = util::NativeHandle::Value;

// As verifyFileSignature, but the bytes verified are those of the open file,
// read from its start, so that renaming or rewriting the name afterwards
// cannot change what was checked. `path` is the name the file was opened by:
// on Linux the detached signature is read from path + ".sig"; on Windows it
// is the name WinVerifyTrust reports. A file that is not a regular file is
// refused, and so is one larger than kMaxSignedFileBytes.
bool verifyOpenFileSignature(OpenFileRef file, const std::wstring& path);

// What the signature check made of a file, for the log: verifyOpenFileSignature
// is checkSignedFile(...) == kTrusted, and logs the same.
enum class SignatureVerdict {
  kTrusted,
  kNoSignature,     // no signature at all (no .sig file on Linux)
  kMismatch,        // a signature that does not match the file's bytes
  kUntrustedChain,  // the signer's chain is not trusted or not for code signing
  kWrongPublisher,  // trusted, but not the expected publisher's chain
  kUnreadable,      // the file, or the verifier, could not be used
  kTooLarge,        // the file or its signature is larger than the check reads
};
// The check of an open program file: kTooLarge, without reading a byte, for
// a file larger than kMaxSignedFileBytes; otherwise checkOpenFileSignature.
SignatureVerdict checkSignedFile(OpenFileRef file, const std::wstring& path);
// The platform's verifier on the open file (Linux: it, too, refuses a file
// or a signature over the bounds).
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

// The signer chain as a list of names, signing certificate first, empty
// names left out. The trust decision is made on this list, never on the
// joined text, in which one name could pose as several.
using ChainNames = std::vector<std::wstring>;

// Appends name to chain, preceded by the separator when chain is not empty.
// An empty name is left out, separator and all.
void appendChainName(std::wstring& chain, const std::wstring& name);
// Appends name to names; an empty name is left out.
void appendChainName(ChainNames& names, const std::wstring& name);
std::wstring joinChainNames(const ChainNames& names);

// The names of kExpectedPublisherChain, signing certificate first.
const ChainNames& expectedPublisherNames();

// False for a name that holds the separator "{|}" or a control character:
// such a certificate could make the joined text say something its chain
// does not, so a chain that holds one is not trusted at all.
bool isPlainChainName(const std::wstring& name);

// True when names hold the expected names as whole, contiguous entries, at
// any position: further names before or after still match; a name that
// merely contains an expected one, or another name between them, does not.
bool containsExpectedPublisherNames(const ChainNames& names);

// The verdict on the signer chain of a file the verifier accepted (empty
// when it did not): true when it holds the expected publisher chain;
// otherwise false, with an ERROR line saying why when there was a chain.
bool acceptSignerNames(const ChainNames& names);
// The same as a verdict, after the verifier's own: kUntrustedChain for a
// chain with a name that is not plain, kWrongPublisher when the verifier
// trusted the file but the publisher is not the expected one.
SignatureVerdict judgeSignerNames(SignatureVerdict verifier, const ChainNames& names);

// The size of an open file; false when the system cannot say.
bool openFileSize(OpenFileRef file, uint64_t& size);

}  // namespace trust_internal

#endif  // KESTREL_TRUST_CODE_SIGNATURE_H_
