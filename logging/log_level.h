// Severity levels of the kiln logging library. Levels are plain integers so
// that `log` can carry any value; names exist only for the seven below.
#ifndef KESTREL_LOGGING_LOG_LEVEL_H_
#define KESTREL_LOGGING_LOG_LEVEL_H_

#include <cstdint>

namespace kiln {

using LogLevel = int32_t;

constexpr LogLevel kLogTrace = 10;
constexpr LogLevel kLogDebug = 20;
constexpr LogLevel kLogInfo = 30;
constexpr LogLevel kLogWarn = 40;
constexpr LogLevel kLogError = 50;
constexpr LogLevel kLogFatal = 60;
// As a threshold it silences everything below it.
constexpr LogLevel kLogNone = 70;

// The name written in a log line: "TRACE" ... "NONE", "ALL" for any other
// value.
const wchar_t* levelName(LogLevel level);

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_LEVEL_H_
