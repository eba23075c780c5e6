/*
 * Implements the portable date-time calls with POSIX: the realtime clock and localtime_r for local
 * time, gmtime_r for FILETIME values, and gettid for the thread id.
 */
#include "util/date_time.h"

#include <cstdint>
#include <ctime>
#include <cwchar>
#include <unistd.h>

namespace util {
namespace {

LocalTime fromTm(const struct tm& tm, int millisecond) {
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = millisecond;
  return t;
}

}  // namespace

LocalTime localTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds and nanoseconds become whole milliseconds; any part below 1 ms is dropped.
  return localTimeFromEpochMs(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

LocalTime localTimeFromEpochMs(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm = {};
  // A time that localtime_r cannot convert gives the default fields.
  if (localtime_r(&seconds, &tm) == nullptr)
    return LocalTime();
  return fromTm(tm, static_cast<int>(ms % 1000));
}

bool formatDateTimeString(const LocalTime& t, std::wstring& out) {
  wchar_t joined[256];
  // Month and day print without padding and the time fields with two digits; a negative result
  // means the text could not be formed.
  if (swprintf(joined, 256, L"%d-%d-%04d %02d-%02d-%02d", t.month, t.day, t.year, t.hour, t.minute,
               t.second) < 0)
    return false;
  out.assign(joined);
  return true;
}

uint32_t currentThreadId() {
  return static_cast<uint32_t>(gettid());
}

bool utcFieldsOf(uint64_t fileTime, UtcFields& fields) {
  // Values above INT64_MAX are refused, the same limit FileTimeToSystemTime has.
  if (fileTime > static_cast<uint64_t>(INT64_MAX))
    return false;
  // A fileTime of 116444736000000000 gives 11644473600 seconds, minus the offset 0, the Unix
  // epoch; sub-second ticks are dropped.
  const time_t seconds = static_cast<time_t>(
      static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeEpochOffsetSeconds);
  struct tm tm = {};
  if (gmtime_r(&seconds, &tm) == nullptr)
    return false;
  fields.year = tm.tm_year + 1900;
  fields.month = tm.tm_mon + 1;
  fields.day = tm.tm_mday;
  fields.hour = tm.tm_hour;
  fields.minute = tm.tm_min;
  fields.second = tm.tm_sec;
  return true;
}

}  // namespace util
