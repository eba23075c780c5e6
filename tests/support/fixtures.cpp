/*
 * Resolves every fixture file a test starts from folders the build compiles in, so tests never
 * spell those paths themselves. It also writes createProcess action documents as XML text and sets
 * the Linux verifier's trust roots for a scope. Paths are plain string joins; whether a file
 * exists is never checked here.
 */
#include "tests/support/fixtures.h"

#include "util/path.h"

namespace testing_support {

namespace {

// Only &, < and > are replaced: the texts land in element content, where quotes need no escaping.
std::wstring escapeXml(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'&')
      out += L"&amp;";
    else if (c == L'<')
      out += L"&lt;";
    else if (c == L'>')
      out += L"&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::wstring inFolder(const std::wstring& folder, const std::wstring& name) {
  return folder + util::kPathSeparator + name;
}

std::wstring testPkiRoot(const std::wstring& file) {
  return inFolder(inFolder(KESTREL_TEST_PKI_DIR, L"trust"), file);
}

std::wstring testPkiSignerFile(const std::wstring& signer, const std::wstring& file) {
  return inFolder(inFolder(inFolder(KESTREL_TEST_PKI_DIR, L"signers"), signer), file);
}

// The signer name is prefixed with "probe-" before programName, so "norvale" gives the path of
// probe-norvale as programName spells it.
std::wstring signedProbe(const std::wstring& name) {
  return inFolder(KESTREL_SIGNED_PROBES_DIR, programName(L"probe-" + name));
}

std::wstring notAProgram() {
  return inFolder(KESTREL_ACTIONS_FILES_DIR, programName(L"not-a-program"));
}

std::wstring signedScript() {
  return inFolder(KESTREL_ACTIONS_FILES_DIR, L"signed-script");
}

std::wstring signedPausedScript() {
  return inFolder(KESTREL_ACTIONS_FILES_DIR, L"signed-paused-script");
}

std::wstring builtProgram(const std::wstring& baseName) {
  return inFolder(KESTREL_BINARY_DIR, programName(baseName));
}

std::wstring helperProgram() {
  return inFolder(KESTREL_BINARY_DIR, KESTREL_HELPER_FILE);
}

// Elements follow the order execPath, waitForFinish, cmdArgs. An empty vector still writes an
// empty cmdArgs element, while nullopt writes none.
std::wstring actionDocument(const std::wstring& execPath,
                            const std::optional<std::wstring>& waitForFinish,
                            const std::optional<std::vector<std::wstring>>& cmdArgs) {
  std::wstring text = L"<action><actionType>createProcess</actionType><actionArgs><execPath>" +
                      escapeXml(execPath) + L"</execPath>";
  if (waitForFinish)
    text += L"<waitForFinish>" + escapeXml(*waitForFinish) + L"</waitForFinish>";
  if (cmdArgs) {
    text += L"<cmdArgs>";
    for (const std::wstring& arg : *cmdArgs)
      text += L"<cmdArg>" + escapeXml(arg) + L"</cmdArg>";
    text += L"</cmdArgs>";
  }
  return text + L"</actionArgs></action>";
}

// noCertificates_ is constructed before this body runs, so its path exists when SSL_CERT_DIR is
// pointed at it and stays empty while the anchor lives.
ScopedTrustAnchor::ScopedTrustAnchor(const std::wstring& rootFile) {
  setEnvironment(L"SSL_CERT_FILE", rootFile);
  setEnvironment(L"SSL_CERT_DIR", noCertificates_.path());
}

// Both variables are set to empty text; noCertificates_ is removed only after this body, once
// SSL_CERT_DIR no longer names it.
ScopedTrustAnchor::~ScopedTrustAnchor() {
  setEnvironment(L"SSL_CERT_FILE", L"");
  setEnvironment(L"SSL_CERT_DIR", L"");
}

}  // namespace testing_support
