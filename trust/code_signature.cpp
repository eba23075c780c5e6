// Portable half of the code-signature check: joining and judging the signer
// chain text. Keep it free of OS calls; the verifier, and the entry points
// that open or take a file, live in code_signature_win.cpp and
// code_signature_posix.cpp.
#include "trust/code_signature.h"

#include "logging/logger.h"

namespace trust_internal {

void appendChainName(std::wstring& chain, const std::wstring& name) {
  if (name.empty())
    return;
  if (!chain.empty())
    chain += kChainNameSeparator;
  chain += name;
}

std::wstring joinChainNames(const std::vector<std::wstring>& names) {
  std::wstring chain;
  for (const std::wstring& name : names)
    appendChainName(chain, name);
  return chain;
}

bool containsExpectedPublisherChain(const std::wstring& chain) {
  return chain.find(kExpectedPublisherChain) != std::wstring::npos;
}

bool acceptSignerChain(const std::wstring& chain) {
  // A rejected file says nothing here; the verifier's verdict is the reason.
  if (chain.empty())
    return false;
  if (containsExpectedPublisherChain(chain))
    return true;
  kiln::getLogger().logger().error(
      L"", L"Kestrel Helper: Process certificate didnt match to Norvale certificate!");
  return false;
}

SignatureVerdict judgeSignerChain(SignatureVerdict verifier, const std::wstring& chain) {
  if (verifier != SignatureVerdict::kTrusted)
    return verifier;
  return acceptSignerChain(chain) ? SignatureVerdict::kTrusted : SignatureVerdict::kWrongPublisher;
}

}  // namespace trust_internal

bool verifyOpenFileSignature(OpenFileRef file, const std::wstring& path) {
  return checkOpenFileSignature(file, path) == SignatureVerdict::kTrusted;
}

const wchar_t* signatureVerdictText(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::kTrusted:
      return L"signature trusted";
    case SignatureVerdict::kNoSignature:
      return L"no signature";
    case SignatureVerdict::kMismatch:
      return L"signature does not match the file";
    case SignatureVerdict::kUntrustedChain:
      return L"certificate chain not trusted";
    case SignatureVerdict::kWrongPublisher:
      return L"signed by another publisher";
    case SignatureVerdict::kUnreadable:
      break;
  }
  return L"file or signature could not be read";
}
