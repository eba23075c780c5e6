// Portable half of the code-signature check: the bound on what is read, and
// joining and judging the signer chain's names. Keep it free of OS calls; the verifier, and the
// entry points that open or take a file, live in code_signature_win.cpp and
// code_signature_posix.cpp.
#include "trust/code_signature.h"

#include <algorithm>

#include "logging/logger.h"

namespace trust_internal {

void appendChainName(std::wstring& chain, const std::wstring& name) {
  if (name.empty())
    return;
  if (!chain.empty())
    chain += kChainNameSeparator;
  chain += name;
}

void appendChainName(ChainNames& names, const std::wstring& name) {
  if (!name.empty())
    names.push_back(name);
}

std::wstring joinChainNames(const ChainNames& names) {
  std::wstring chain;
  for (const std::wstring& name : names)
    appendChainName(chain, name);
  return chain;
}

const ChainNames& expectedPublisherNames() {
  static const ChainNames* const names = [] {
    auto* list = new ChainNames;
    const std::wstring chain = kExpectedPublisherChain;
    const std::wstring separator = kChainNameSeparator;
    size_t start = 0;
    for (;;) {
      const size_t end = chain.find(separator, start);
      list->push_back(chain.substr(start, end - start));
      if (end == std::wstring::npos)
        break;
      start = end + separator.size();
    }
    return list;
  }();
  return *names;
}

bool isPlainChainName(const std::wstring& name) {
  if (name.find(kChainNameSeparator) != std::wstring::npos)
    return false;
  for (wchar_t c : name) {
    // C0, DEL and C1: nothing a display name needs, and a way to make a
    // log line or a joined text lie.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      return false;
  }
  return true;
}

bool containsExpectedPublisherNames(const ChainNames& names) {
  const ChainNames& expected = expectedPublisherNames();
  if (names.size() < expected.size())
    return false;
  for (size_t start = 0; start + expected.size() <= names.size(); ++start) {
    if (std::equal(expected.begin(), expected.end(), names.begin() + start))
      return true;
  }
  return false;
}

bool acceptSignerNames(const ChainNames& names) {
  return judgeSignerNames(SignatureVerdict::kTrusted, names) == SignatureVerdict::kTrusted;
}

SignatureVerdict judgeSignerNames(SignatureVerdict verifier, const ChainNames& names) {
  if (verifier != SignatureVerdict::kTrusted)
    return verifier;
  // Names that could not be read say nothing here, as a rejected file
  // does not.
  if (names.empty())
    return SignatureVerdict::kWrongPublisher;
  for (const std::wstring& name : names) {
    if (!isPlainChainName(name)) {
      kiln::getLogger().logger().error(
          L"",
          L"Kestrel Helper: a certificate of the signer chain has a name with \"{|}\" or a "
          L"control character; the chain is not trusted");
      return SignatureVerdict::kUntrustedChain;
    }
  }
  if (containsExpectedPublisherNames(names))
    return SignatureVerdict::kTrusted;
  kiln::getLogger().logger().error(
      L"", L"Kestrel Helper: Process certificate didnt match to Norvale certificate!");
  return SignatureVerdict::kWrongPublisher;
}

}  // namespace trust_internal

bool verifyOpenFileSignature(OpenFileRef file, const std::wstring& path) {
  return checkSignedFile(file, path) == SignatureVerdict::kTrusted;
}

SignatureVerdict checkSignedFile(OpenFileRef file, const std::wstring& path) {
  uint64_t size = 0;
  if (!trust_internal::openFileSize(file, size))
    return SignatureVerdict::kUnreadable;
  if (size > kMaxSignedFileBytes)
    return SignatureVerdict::kTooLarge;
  return checkOpenFileSignature(file, path);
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
    case SignatureVerdict::kTooLarge:
      return L"file or signature larger than the check reads";
    case SignatureVerdict::kUnreadable:
      break;
  }
  return L"file or signature could not be read";
}
