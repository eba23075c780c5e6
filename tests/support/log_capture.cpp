#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

#include "logging/log_target_default.h"
#include "logging/target_registry.h"
#include "util/path.h"

namespace testing_support {

std::vector<std::wstring> logMessagesOf(const std::wstring& logPath) {
  std::vector<std::wstring> messages;
  for (const std::wstring& line : readLogLines(logPath)) {
    size_t field = line.rfind(L" | ");
    messages.push_back(field == std::wstring::npos ? line : line.substr(field + 3));
  }
  return messages;
}

LogCapture::LogCapture() : handle_(kiln::getLogger()) {
  auto target = std::make_unique<kiln::LogTargetDefault>();
  EXPECT_TRUE(target->setLogFolder(folder_.path().c_str()));
  kiln::LogTargetBase* raw = target.release();
  handle_.resetTarget(raw);
  EXPECT_TRUE(kiln::TargetRegistry::instance()->addTarget(raw));
}

std::vector<std::wstring> LogCapture::messages() const {
  return logMessagesOf(folder_.file(handle_.target()->fileName()));
}

std::vector<std::wstring> LogCapture::problems() const {
  std::vector<std::wstring> messages;
  for (const std::wstring& line : readLogLines(folder_.file(handle_.target()->fileName()))) {
    const bool routine = line.find(L" | [INFO] | ") != std::wstring::npos ||
                         line.find(L" | [DEBUG] | ") != std::wstring::npos ||
                         line.find(L" | [TRACE] | ") != std::wstring::npos;
    size_t field = line.rfind(L" | ");
    if (!routine)
      messages.push_back(field == std::wstring::npos ? line : line.substr(field + 3));
  }
  return messages;
}

ScopedTrustAnchor::ScopedTrustAnchor(const std::wstring& rootFile) {
  setEnvironment(L"SSL_CERT_FILE", rootFile);
  setEnvironment(L"SSL_CERT_DIR", noCertificates_.path());
}

ScopedTrustAnchor::~ScopedTrustAnchor() {
  setEnvironment(L"SSL_CERT_FILE", L"");
  setEnvironment(L"SSL_CERT_DIR", L"");
}

}  // namespace testing_support
