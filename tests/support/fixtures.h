// The files the tests start and the documents they send to start them.
//
// The build makes the files (tests/pki/CMakeLists.txt): a throwaway test PKI,
// copies of kestrel-probe signed by each of its signers, and the launch files
// of the actions and session tests. Their folders are compiled into
// fixtures.cpp alone, as the running test sees them (under Wine through drive
// Z:), so every test addresses them through the functions below.
#ifndef KESTREL_TESTS_SUPPORT_FIXTURES_H_
#define KESTREL_TESTS_SUPPORT_FIXTURES_H_

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// folder + separator + name.
std::wstring inFolder(const std::wstring& folder, const std::wstring& name);

// A trust anchor of the test PKI: "root.pem", which anchors every signer
// except crossed and impostor, or "extra-root.pem", which anchors crossed.
std::wstring testPkiRoot(const std::wstring& file);
// A file of one signer of the test PKI (tests/pki/make_test_pki.sh): for
// example "bundle.pem" of "norvale", its leaf followed by the issuers up to
// the root.
std::wstring testPkiSignerFile(const std::wstring& signer, const std::wstring& file);

// A copy of kestrel-probe: "probe-SIGNER" signed by that signer of the test
// PKI (norvale, the expected publisher; crossed, other, noname, noeku,
// impostor), "probe-unsigned", or "probe-tampered" (signed by norvale, then
// changed). Any other name gives a path where nothing is.
std::wstring signedProbe(const std::wstring& name);
// Signed by norvale, but not a program the system will start.
std::wstring notAProgram();
// A "#!/bin/sh" script with a signature by norvale beside it, which writes
// "$0" and its arguments to the file named by KESTREL_PROBE_ARGS_FILE and
// ends with exit code 42.
std::wstring signedScript();
// A signed "#!/bin/sh" script run as SCRIPT OUTPUT PIDFILE GOFILE: writes
// its process id to PIDFILE, waits until GOFILE exists (or PIDFILE is
// gone), then writes
// "original" to OUTPUT. Its last line lies far from its start.
std::wstring signedPausedScript();

// A program of the build, by its base name ("kestrel-probe"), in the build's
// own folder whatever copy of a test runs.
std::wstring builtProgram(const std::wstring& baseName);
// The built helper.
std::wstring helperProgram();

// A createProcess action document. A missing wait text or argument list
// leaves its element out; texts are escaped for XML.
std::wstring actionDocument(const std::wstring& execPath,
                            const std::optional<std::wstring>& waitForFinish,
                            const std::optional<std::vector<std::wstring>>& cmdArgs);

// Makes one root of the test PKI the only root the Linux verifier trusts
// (SSL_CERT_FILE, and an empty SSL_CERT_DIR), so the machine's own roots play
// no part. Windows reads neither variable.
class ScopedTrustAnchor {
 public:
  explicit ScopedTrustAnchor(const std::wstring& rootFile);
  ~ScopedTrustAnchor();
  ScopedTrustAnchor(const ScopedTrustAnchor&) = delete;
  ScopedTrustAnchor& operator=(const ScopedTrustAnchor&) = delete;

 private:
  ScopedTempDir noCertificates_;
};

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_FIXTURES_H_
