/*
 * Implements the logging front end: each level-named method gathers its variadic arguments and
 * forwards them, with the logger's name and four tags, to the TargetRegistry singleton's dispatch.
 * A null format ends the call before va_start, and a null context or subContext is replaced by an
 * empty string of the same width. LoggerHandle owns an optional target through a unique_ptr and
 * removes it from the registry before deleting it. getLogger builds every handle from one static
 * Logger.
 */
#include "logging/logger.h"

#include <utility>

#include "logging/log_target_base.h"
#include "logging/target_registry.h"

namespace kiln {

// Only exact matches get a name, so a level between two named ones, or a negative one, is labelled
// "ALL": levelName(35) returns "ALL", while levelName(40) returns "WARN".
const wchar_t* levelName(LogLevel level) {
  switch (level) {
    case kLogTrace:
      return L"TRACE";
    case kLogDebug:
      return L"DEBUG";
    case kLogInfo:
      return L"INFO";
    case kLogWarn:
      return L"WARN";
    case kLogError:
      return L"ERROR";
    case kLogFatal:
      return L"FATAL";
    case kLogNone:
      return L"NONE";
    default:
      return L"ALL";
  }
}

// The registry pointer is fetched once here, so every later dispatch from this Logger goes to that
// instance.
Logger::Logger() : registry_(TargetRegistry::instance()), loggerName_(L"KestrelHelper_logs") {}

void Logger::dispatch(LogLevel level,
                      const char* context,
                      const char* subContext,
                      const char* format,
                      va_list args) {
  // The tag pointers come from c_str of members, so they are valid only while this call runs.
  registry_->dispatch(loggerName_.c_str(), level, tag1_.c_str(), tag2_.c_str(), tag3_.c_str(),
                      tag4_.c_str(), context ? context : "", subContext ? subContext : "", format,
                      args);
}

void Logger::dispatch(LogLevel level,
                      const wchar_t* context,
                      const wchar_t* subContext,
                      const wchar_t* format,
                      va_list args) {
  registry_->dispatch(loggerName_.c_str(), level, tag1_.c_str(), tag2_.c_str(), tag3_.c_str(),
                      tag4_.c_str(), context ? context : L"", subContext ? subContext : L"", format,
                      args);
}

// Each operation differs only in its level and which strings it passes, so
// they share one body.
#define KILN_DISPATCH(level, context, subContext, format) \
  do {                                                    \
    if (!(format))                                        \
      return;                                             \
    va_list args;                                         \
    va_start(args, format);                               \
    dispatch(level, context, subContext, format, args);   \
    va_end(args);                                         \
  } while (0)

void Logger::trace(const char* format, ...) {
  KILN_DISPATCH(kLogTrace, "", "", format);
}
void Logger::trace(const wchar_t* format, ...) {
  KILN_DISPATCH(kLogTrace, L"", L"", format);
}
void Logger::debug(const char* format, ...) {
  KILN_DISPATCH(kLogDebug, "", "", format);
}
void Logger::debug(const wchar_t* format, ...) {
  KILN_DISPATCH(kLogDebug, L"", L"", format);
}
void Logger::info(const char* format, ...) {
  KILN_DISPATCH(kLogInfo, "", "", format);
}
void Logger::info(const wchar_t* format, ...) {
  KILN_DISPATCH(kLogInfo, L"", L"", format);
}
// Unlike trace, debug and info, which always pass empty context and subContext, the warn, error
// and fatal forms carry a caller's context and leave only subContext empty.
void Logger::warn(const char* context, const char* format, ...) {
  KILN_DISPATCH(kLogWarn, context, "", format);
}
void Logger::warn(const wchar_t* context, const wchar_t* format, ...) {
  KILN_DISPATCH(kLogWarn, context, L"", format);
}
void Logger::error(const char* context, const char* format, ...) {
  KILN_DISPATCH(kLogError, context, "", format);
}
void Logger::error(const wchar_t* context, const wchar_t* format, ...) {
  KILN_DISPATCH(kLogError, context, L"", format);
}
void Logger::fatal(const char* context, const char* format, ...) {
  KILN_DISPATCH(kLogFatal, context, "", format);
}
void Logger::fatal(const wchar_t* context, const wchar_t* format, ...) {
  KILN_DISPATCH(kLogFatal, context, L"", format);
}
void Logger::log(LogLevel level,
                 const char* context,
                 const char* subContext,
                 const char* format,
                 ...) {
  // Any integer level is accepted and forwarded unchanged.
  KILN_DISPATCH(level, context, subContext, format);
}
void Logger::log(LogLevel level,
                 const wchar_t* context,
                 const wchar_t* subContext,
                 const wchar_t* format,
                 ...) {
  KILN_DISPATCH(level, context, subContext, format);
}

#undef KILN_DISPATCH

LoggerHandle::LoggerHandle(const Logger& logger) : logger_(logger) {}

// Moving a unique_ptr leaves other.target_ empty, so the moved-from handle's destructor finds
// nothing to remove or delete.
LoggerHandle::LoggerHandle(LoggerHandle&& other) noexcept
    : target_(std::move(other.target_)), logger_(std::move(other.logger_)) {}

LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
  if (this != &other) {
    // resetTarget detaches and deletes this handle's current target before taking over the
    // other's, so the old target is gone from the registry before it is freed.
    resetTarget(std::move(other.target_));
    logger_ = std::move(other.logger_);
  }
  return *this;
}

LoggerHandle::~LoggerHandle() {
  resetTarget(nullptr);
}

void LoggerHandle::resetTarget(std::unique_ptr<LogTargetBase> target) {
  if (target_) {
    // Detached before it is deleted, so no thread can reach it through the
    // registry any more.
    TargetRegistry::instance()->removeTarget(target_.get());
    target_.reset();
  }
  target_ = std::move(target);
}

LoggerHandle getLogger() {
  // A function-local static is built once, on the first call, even when several threads call at
  // the same time.
  static const Logger processLogger;
  return LoggerHandle(processLogger);
}

}  // namespace kiln
