#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "logging/log_target_default.h"
#include "logging/target_registry.h"
#include "util/path.h"
#include "util/secure_folder.h"
#include "util/text.h"

namespace testing_support {

namespace {

// Spelled out here rather than taken from the logging library, so that a
// wrong name there shows as a wrong level here.
const struct {
  const wchar_t* name;
  kiln::LogLevel level;
} kLevelNames[] = {
    {L"TRACE", kiln::kLogTrace}, {L"DEBUG", kiln::kLogDebug}, {L"INFO", kiln::kLogInfo},
    {L"WARN", kiln::kLogWarn},   {L"ERROR", kiln::kLogError}, {L"FATAL", kiln::kLogFatal},
};

// "[NAME]" as written in a line; -1 for any other text.
kiln::LogLevel levelOf(const std::wstring& field) {
  for (const auto& n : kLevelNames) {
    if (field == L"[" + std::wstring(n.name) + L"]")
      return n.level;
  }
  return -1;
}

std::wstring nameOf(kiln::LogLevel level) {
  for (const auto& n : kLevelNames) {
    if (level == n.level)
      return n.name;
  }
  return L"level " + std::to_wstring(level);
}

}  // namespace

bool operator==(const LogEntry& a, const LogEntry& b) {
  return a.level == b.level && a.message == b.message;
}

bool operator!=(const LogEntry& a, const LogEntry& b) {
  return !(a == b);
}

void PrintTo(const LogEntry& entry, std::ostream* os) {
  std::string text;
  util::toUtf8(L"[" + nameOf(entry.level) + L"] " + entry.message, text);
  *os << text;
}

LogEntries logEntriesOf(const std::wstring& logPath) {
  return logEntriesOfLines(readLogLines(logPath));
}

LogEntries logEntriesOfLines(const std::vector<std::wstring>& lines) {
  constexpr size_t kFieldsBeforeMessage = 9;
  const std::wstring separator = L" | ";
  LogEntries entries;
  for (const std::wstring& line : lines) {
    std::vector<size_t> starts = {0};
    for (size_t at = 0; starts.size() <= kFieldsBeforeMessage;) {
      at = line.find(separator, at);
      if (at == std::wstring::npos)
        break;
      at += separator.size();
      starts.push_back(at);
    }
    if (starts.size() <= kFieldsBeforeMessage) {
      entries.push_back({-1, line});
      continue;
    }
    const std::wstring level = line.substr(starts[1], starts[2] - separator.size() - starts[1]);
    entries.push_back({levelOf(level), line.substr(starts[kFieldsBeforeMessage])});
  }
  return entries;
}

LogCapture::LogCapture() : handle_(kiln::getLogger()) {
  auto target = std::make_unique<kiln::LogTargetDefault>();
  EXPECT_TRUE(target->setLogFolder(folder_.path().c_str()));
  kiln::LogTargetBase* attached = target.get();
  handle_.resetTarget(std::move(target));
  EXPECT_TRUE(kiln::TargetRegistry::instance()->addTarget(attached));
}

LogEntries LogCapture::entries() const {
  return logEntriesOf(handle_.target()->filePath());
}

LogEntries LogCapture::problems() const {
  LogEntries problems;
  for (LogEntry& entry : entries()) {
    if (entry.level > kiln::kLogInfo)
      problems.push_back(std::move(entry));
  }
  return problems;
}

}  // namespace testing_support

namespace testing_support {

std::wstring helperLogPath(const std::wstring& tempFolder) {
  std::wstring temp = tempFolder;
  if (util::helperMovesTempFolder(tempFolder))
    temp = util::protectedTempFolder();
  util::appendPath(temp, L"NorvaleDownload");
  util::appendPath(temp, L"Marl_Native.log");
  return temp;
}

HelperLog::HelperLog(const std::wstring& tempFolder) : path_(helperLogPath(tempFolder)) {
  // A log that every root or elevated helper of the machine shares (so
  // tests that read it do not run at once: RESOURCE_LOCK in CMake). What it
  // held before is someone else's, and is left alone.
  if (util::helperMovesTempFolder(tempFolder))
    start_ = readLogLines(path_).size();
}

std::vector<std::wstring> HelperLog::lines() const {
  std::vector<std::wstring> all = readLogLines(path_);
  // Fewer lines than before: the helper rotated the full file when it
  // opened it, and every line of the new one is new.
  if (all.size() < start_)
    return all;
  return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(start_), all.end());
}

LogEntries HelperLog::entries() const {
  return logEntriesOfLines(lines());
}

}  // namespace testing_support
