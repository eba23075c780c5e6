// Front end of the kiln logging library. A call site takes a LoggerHandle
// from getLogger() and calls one operation on its logger; the logger formats
// nothing itself but hands the entry to every target attached under its name
// in the process-wide TargetRegistry. Logging never throws except
// std::bad_alloc; with no target attached a call does nothing.
//
// Narrow forms take UTF-8; wide forms take wide strings and use the Windows
// meaning of printf formats (%s is a wide string) on every platform. Every
// message goes through printf-style formatting, so a literal percent sign is
// written "%%". A null format makes the call a no-op; a null context or
// subContext is written as an empty field.
#ifndef KESTREL_LOGGING_LOGGER_H_
#define KESTREL_LOGGING_LOGGER_H_

#include <cstdarg>
#include <memory>
#include <string>

#include "logging/log_level.h"

namespace kiln {

class LogTargetBase;
class TargetRegistry;

// The fourteen logging operations. Loggers are held by value and never
// deleted through this interface.
class AbstractLogger {
 public:
  virtual void trace(const char* format, ...) = 0;
  virtual void trace(const wchar_t* format, ...) = 0;
  virtual void debug(const char* format, ...) = 0;
  virtual void debug(const wchar_t* format, ...) = 0;
  virtual void info(const char* format, ...) = 0;
  virtual void info(const wchar_t* format, ...) = 0;
  virtual void warn(const char* context, const char* format, ...) = 0;
  virtual void warn(const wchar_t* context, const wchar_t* format, ...) = 0;
  virtual void error(const char* context, const char* format, ...) = 0;
  virtual void error(const wchar_t* context, const wchar_t* format, ...) = 0;
  virtual void fatal(const char* context, const char* format, ...) = 0;
  virtual void fatal(const wchar_t* context, const wchar_t* format, ...) = 0;
  virtual void log(LogLevel level,
                   const char* context,
                   const char* subContext,
                   const char* format,
                   ...) = 0;
  virtual void log(LogLevel level,
                   const wchar_t* context,
                   const wchar_t* subContext,
                   const wchar_t* format,
                   ...) = 0;

 protected:
  AbstractLogger() = default;
  AbstractLogger(const AbstractLogger&) = default;
  AbstractLogger& operator=(const AbstractLogger&) = default;
  ~AbstractLogger() = default;
};

// Sends entries to the targets attached under loggerName
// ("KestrelHelper_logs"). Copies share the registry; a call touches no
// shared mutable state of its own, so any thread may log.
class Logger final : public AbstractLogger {
 public:
  Logger();

  void trace(const char* format, ...) override;
  void trace(const wchar_t* format, ...) override;
  void debug(const char* format, ...) override;
  void debug(const wchar_t* format, ...) override;
  void info(const char* format, ...) override;
  void info(const wchar_t* format, ...) override;
  void warn(const char* context, const char* format, ...) override;
  void warn(const wchar_t* context, const wchar_t* format, ...) override;
  void error(const char* context, const char* format, ...) override;
  void error(const wchar_t* context, const wchar_t* format, ...) override;
  void fatal(const char* context, const char* format, ...) override;
  void fatal(const wchar_t* context, const wchar_t* format, ...) override;
  void log(LogLevel level,
           const char* context,
           const char* subContext,
           const char* format,
           ...) override;
  void log(LogLevel level,
           const wchar_t* context,
           const wchar_t* subContext,
           const wchar_t* format,
           ...) override;

  TargetRegistry* registry() const { return registry_; }
  const std::wstring& loggerName() const { return loggerName_; }

 private:
  void dispatch(LogLevel level,
                const char* context,
                const char* subContext,
                const char* format,
                va_list args);
  void dispatch(LogLevel level,
                const wchar_t* context,
                const wchar_t* subContext,
                const wchar_t* format,
                va_list args);

  TargetRegistry* registry_;  // process-wide, not owned
  // Written into every line; nothing in the program sets them.
  std::wstring tag1_;
  std::wstring tag2_;
  std::wstring tag3_;
  std::wstring tag4_;
  std::wstring loggerName_;
};

// What getLogger() returns. The handle owns its target, if any: on
// destruction it detaches the target from the registry and deletes it. Only
// the start-up configuration gives a handle a target.
class LoggerHandle {
 public:
  explicit LoggerHandle(const Logger& logger);
  LoggerHandle(LoggerHandle&& other) noexcept;
  LoggerHandle& operator=(LoggerHandle&& other) noexcept;
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;
  ~LoggerHandle();

  // Takes ownership of target; a target held before is detached and deleted
  // first.
  void resetTarget(std::unique_ptr<LogTargetBase> target);
  LogTargetBase* target() const { return target_.get(); }

  Logger& logger() { return logger_; }

 private:
  std::unique_ptr<LogTargetBase> target_;
  Logger logger_;
};

// Returns a handle without target around a copy of the process-wide logger,
// which the first call creates (it lives until the process exits).
LoggerHandle getLogger();

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOGGER_H_
