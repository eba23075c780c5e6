// Test helpers around the helper's log and its trust store.
#ifndef KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "logging/logger.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The message field, the last of each line, of a log file.
std::vector<std::wstring> logMessagesOf(const std::wstring& logPath);

// Records what this process logs while it lives, through a file target
// attached the way start-up attaches the helper's own.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::wstring> messages() const;
  // Only the messages of lines above INFO: the failure trail without the
  // audit lines of what was started.
  std::vector<std::wstring> problems() const;

 private:
  ScopedTempDir folder_;
  kiln::LoggerHandle handle_;
};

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

#endif  // KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H_
