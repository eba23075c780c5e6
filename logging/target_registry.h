// The process-wide map from a logger name to the targets attached under it,
// in order of attachment. It does not own the targets. It has no lock:
// targets are attached and detached on the main thread at start-up and at
// the end of the run, while logging calls from any thread only read it.
#ifndef KESTREL_LOGGING_TARGET_REGISTRY_H_
#define KESTREL_LOGGING_TARGET_REGISTRY_H_

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "logging/log_level.h"

namespace kiln {

class LogTargetBase;

class TargetRegistry {
 public:
  // Created on first use, destroyed at process exit (without closing or
  // deleting a target still attached then).
  static TargetRegistry* instance();

  TargetRegistry(const TargetRegistry&) = delete;
  TargetRegistry& operator=(const TargetRegistry&) = delete;

  // Opens the target and attaches it under its loggerName. False for a null
  // target or one that cannot be opened (it is then not attached). Attaching
  // a target twice keeps one entry and one count.
  bool addTarget(LogTargetBase* target);
  // Detaches the target; the last detachment closes it, and close's result
  // is returned. True when its name has no entry at all, false when the
  // entry does not hold this target.
  bool removeTarget(LogTargetBase* target);

  // The targets attached under name, or null when the name has no entry.
  const std::vector<LogTargetBase*>* targetsOf(const std::wstring& name) const;

  // Hands one entry to each target attached under name, each with its own
  // copy of args. Results of the targets are ignored.
  void dispatch(const wchar_t* name,
                LogLevel level,
                const wchar_t* tag1,
                const wchar_t* tag2,
                const wchar_t* tag3,
                const wchar_t* tag4,
                const char* context,
                const char* subContext,
                const char* format,
                va_list args) const;
  void dispatch(const wchar_t* name,
                LogLevel level,
                const wchar_t* tag1,
                const wchar_t* tag2,
                const wchar_t* tag3,
                const wchar_t* tag4,
                const wchar_t* context,
                const wchar_t* subContext,
                const wchar_t* format,
                va_list args) const;

 private:
  TargetRegistry() = default;
  ~TargetRegistry() = default;

  std::map<std::wstring, std::vector<LogTargetBase*>> targets_;
};

}  // namespace kiln

#endif  // KESTREL_LOGGING_TARGET_REGISTRY_H_
