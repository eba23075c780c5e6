#include "logging/log_target_default.h"

#include "logging/log_file.h"
#include "logging/log_names.h"
#include "util/path.h"
#include "util/text.h"

namespace kiln {

namespace {

// Longest message expansion: a 4095-unit buffer with its terminator.
constexpr size_t kMaxMessageUnits = 4094;

util::LocalTime systemLocalTime(int64_t timeStamp) {
  return timeStamp == 0 ? util::localTimeNow() : util::localTimeFromEpochMs(timeStamp);
}

util::NamedMutex::WaitResult waitForMutex(util::NamedMutex& mutex,
                                          std::chrono::milliseconds timeout) {
  return mutex.waitFor(timeout);
}

// Gives back the ownership a successful wait granted, on every path; owns
// nothing when the wait did not succeed.
class MutexOwnership {
 public:
  MutexOwnership(util::NamedMutex* mutex, bool owned) : mutex_(owned ? mutex : nullptr) {}
  ~MutexOwnership() {
    if (mutex_)
      mutex_->release();
  }
  MutexOwnership(const MutexOwnership&) = delete;
  MutexOwnership& operator=(const MutexOwnership&) = delete;

 private:
  util::NamedMutex* mutex_;
};

// UTF-16 LE bytes of the text up to its first NUL. wchar_t holds UTF-16 on
// Windows and UTF-32 on Linux; the file is UTF-16 on both.
void appendUtf16Le(const std::wstring& text, std::string& bytes) {
  auto put = [&bytes](uint32_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    uint32_t code = static_cast<uint32_t>(c);
    if (code == 0)
      break;
    if (code <= 0xFFFF) {
      put(code);
    } else if (code <= 0x10FFFF) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(0xFFFD);
    }
  }
}

}  // namespace

LogTargetDefault::LogTargetDefault()
    : localTime_(&systemLocalTime), threadId_(&util::currentThreadId), mutexWait_(&waitForMutex) {
  loggerName_ = L"KestrelHelper_logs";
}

LogTargetDefault::~LogTargetDefault() {
  close();
}

void LogTargetDefault::setClock(LocalTimeSource localTime, ThreadIdSource threadId) {
  localTime_ = localTime;
  threadId_ = threadId;
}

void LogTargetDefault::setMutexWait(std::chrono::milliseconds bound, MutexWait wait) {
  std::lock_guard<std::mutex> lock(targetLock_);
  mutexWaitBound_ = bound;
  mutexWait_ = wait ? wait : &waitForMutex;
}

bool LogTargetDefault::openFile(LogFile& file) {
  // Another process may be opening the same file at this instant (two
  // helpers started together). The mark test shares reading only, so it
  // makes a concurrent open for appending fail; holding the mutex across
  // the whole sequence keeps the processes from meeting half-way.
  std::lock_guard<std::mutex> lock(targetLock_);
  ensureMutex();
  MutexOwnership ownership(mutex_.get(), acquireMutex());
  if (&file != &file_)
    return openFileLocked(file);
  LogFile opened;
  const bool ok = openFileLocked(opened);
  useFile(std::move(opened));
  return ok;
}

void LogTargetDefault::ensureMutex() {
  if (!mutex_)
    mutex_ = std::make_unique<util::NamedMutex>();
  util::openNamedMutex(fileName_, *mutex_);
}

bool LogTargetDefault::acquireMutex() {
  if (!mutex_ || !mutex_->valid())
    return false;
  const std::chrono::milliseconds timeout =
      lastWaitTimedOut_ ? std::chrono::milliseconds(0) : mutexWaitBound_;
  switch (mutexWait_(*mutex_, timeout)) {
    case util::NamedMutex::WaitResult::kAcquired:
      lastWaitTimedOut_ = false;
      return true;
    case util::NamedMutex::WaitResult::kTimedOut:
      lastWaitTimedOut_ = true;
      return false;
    case util::NamedMutex::WaitResult::kFailed:
      break;
  }
  return false;
}

bool LogTargetDefault::openFileLocked(LogFile& file) {
  if (unicode() == 1 && probeByteOrderMark(filePath_) == ByteOrderMark::kOther) {
    file.close();
    rotateLogFile();
  }
  if (openLogFileForAppend(filePath_, file))
    return true;
  const std::string mark = unicode() == 1 ? std::string("\xFF\xFE") : std::string("\xEF\xBB\xBF");
  bool existed = false;
  if (createLogFile(filePath_, mark, file, existed))
    return true;
  // Another process created it between our two attempts: use theirs.
  return existed && openLogFileForAppend(filePath_, file);
}

void LogTargetDefault::useFile(LogFile&& file) {
  file_ = std::move(file);
  uint64_t size = 0;
  rotateAt_ = file_.size(size) && size >= kRotationSize ? size + kRotationRetryStep : kRotationSize;
}

void LogTargetDefault::rotateIfFull() {
  uint64_t size = 0;
  if (!file_.size(size) || size < rotateAt_)
    return;
  // A file that no longer has the name was rotated by another helper,
  // which then started the file that has the name now: use that one.
  // Otherwise we rotate, keeping our file open until the next is ready. A
  // rename that fails because another helper (one that could not have the
  // mutex either) rotated the file just now leaves it without the name too.
  if (file_.namesFileAt(filePath_) && !rotateLogFile() && file_.namesFileAt(filePath_)) {
    rotateAt_ = size + kRotationRetryStep;
    return;
  }
  LogFile next;
  if (openFileLocked(next))
    useFile(std::move(next));
  else
    rotateAt_ = size + kRotationRetryStep;
}

bool LogTargetDefault::open() {
  std::lock_guard<std::mutex> lock(targetLock_);
  if (!fileOk_)
    return false;
  if (filePath_.empty()) {
    std::wstring path;
    if (!util::getTempFolder(path))
      return false;
    if (!util::isDirectory(path)) {
      int created = util::createDirectoryTree(path);
      if (created != 0 && created != util::kErrorFileExists &&
          created != util::kErrorAlreadyExists) {
        return false;
      }
    }
    if (!util::appendPath(path, fileName_))
      return false;
    filePath_ = path;
  }

  ensureMutex();
  MutexOwnership ownership(mutex_.get(), acquireMutex());
  if (!file_.isOpen()) {
    LogFile opened;
    if (!openFileLocked(opened))
      return false;
    useFile(std::move(opened));
  }
  uint64_t size = 0;
  if (file_.size(size) && size >= kRotationSize) {
    file_.close();
    rotateLogFile();
    LogFile fresh;
    if (!openFileLocked(fresh))
      return false;
    useFile(std::move(fresh));
  }
  opened_ = true;
  return true;
}

bool LogTargetDefault::close() {
  std::lock_guard<std::mutex> lock(targetLock_);
  file_.close();
  if (mutex_) {
    mutex_->close();
    mutex_.reset();
  }
  lastWaitTimedOut_ = false;
  opened_ = false;
  return true;
}

bool LogTargetDefault::rotateLogFile() {
  std::wstring rotated = filePath_;
  util::removeExtension(rotated);
  rotated += kRotatedNameSeparator;
  std::wstring dateTime;
  if (util::formatDateTimeString(localTime_(0), dateTime))
    rotated += dateTime;
  std::wstring name = util::fileNameOf(filePath_);
  size_t dot = name.rfind(L'.');
  util::addExtension(rotated, dot == std::wstring::npos ? std::wstring() : name.substr(dot));
  if (filePath_.empty() || rotated.empty() || util::fileExists(rotated))
    return false;
  return renameNoReplace(filePath_, rotated);
}

bool LogTargetDefault::writeEntry(LogLevel level,
                                  const wchar_t* tag1,
                                  const wchar_t* tag2,
                                  const wchar_t* tag3,
                                  const wchar_t* tag4,
                                  const char* context,
                                  const char* subContext,
                                  const char* format,
                                  va_list* args,
                                  int64_t timeStamp) {
  if (level < level_ || !format)
    return true;
  std::lock_guard<std::mutex> lock(targetLock_);
  if (!file_.isOpen())
    return true;
  MutexOwnership ownership(mutex_.get(), acquireMutex());
  std::wstring wideContext;
  std::wstring wideSubContext;
  std::wstring message;
  if (context)
    util::fromUtf8(context, wideContext);
  if (subContext)
    util::fromUtf8(subContext, wideSubContext);
  util::fromUtf8(args ? util::formatNarrow(format, *args, kMaxMessageUnits) : std::string(format),
                 message);
  const std::wstring line = buildLine(level, tag1, tag2, tag3, tag4, wideContext.c_str(),
                                      wideSubContext.c_str(), message, timeStamp);
  rotateIfFull();
  appendLine(line);
  return true;
}

bool LogTargetDefault::writeEntry(LogLevel level,
                                  const wchar_t* tag1,
                                  const wchar_t* tag2,
                                  const wchar_t* tag3,
                                  const wchar_t* tag4,
                                  const wchar_t* context,
                                  const wchar_t* subContext,
                                  const wchar_t* format,
                                  va_list* args,
                                  int64_t timeStamp) {
  if (level < level_ || !format)
    return true;
  std::lock_guard<std::mutex> lock(targetLock_);
  if (!file_.isOpen())
    return true;
  MutexOwnership ownership(mutex_.get(), acquireMutex());
  std::wstring message = args ? util::formatWide(format, *args, kMaxMessageUnits) : format;
  const std::wstring line =
      buildLine(level, tag1, tag2, tag3, tag4, context, subContext, message, timeStamp);
  rotateIfFull();
  appendLine(line);
  return true;
}

std::wstring LogTargetDefault::buildLine(LogLevel level,
                                         const wchar_t* tag1,
                                         const wchar_t* tag2,
                                         const wchar_t* tag3,
                                         const wchar_t* tag4,
                                         const wchar_t* context,
                                         const wchar_t* subContext,
                                         const std::wstring& message,
                                         int64_t timeStamp) const {
  std::wstring line = util::formatLogTimeStamp(localTime_(timeStamp));
  line += separator_;
  line += L"[";
  line += levelName(level);
  line += L"]";
  line += separator_;
  // Every text that may come from outside (a path, a client's argument)
  // is escaped here, once for every call site: a line break or a terminal
  // control in it must not start a line of its own choosing.
  for (const wchar_t* field : {tag1, tag2, tag3, tag4, context, subContext}) {
    if (field)
      line += util::escapeControlCharacters(field);
    line += separator_;
  }
  line += std::to_wstring(threadId_());
  line += separator_;
  line += util::escapeControlCharacters(message.substr(0, message.find(L'\0')));
  return line;
}

bool LogTargetDefault::appendLine(const std::wstring& line) {
  std::string bytes;
  if (unicode() == 1) {
    appendUtf16Le(line, bytes);
    appendUtf16Le(L"\r\n", bytes);
  } else {
    std::wstring text = line.substr(0, line.find(L'\0'));
    util::toUtf8(text, bytes);
    bytes += "\r\n";
  }
  return file_.append(bytes);
}

}  // namespace kiln
