#include "trust/auth_token.h"

#include <ctime>

namespace {

// Seconds from 1 January 1601 to 1 January 1970.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;

}  // namespace

UtcTime currentUtcTime() {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<UtcTime>(ts.tv_sec + kEpochDifferenceSeconds) * kUtcTicksPerSecond +
         static_cast<UtcTime>(ts.tv_nsec / 100);
}

namespace trust_internal {

bool utcFieldsOf(UtcTime time, UtcFields& fields) {
  // The range FileTimeToSystemTime accepts, so both targets agree.
  if (time > static_cast<UtcTime>(INT64_MAX))
    return false;
  const time_t seconds = static_cast<time_t>(static_cast<int64_t>(time / kUtcTicksPerSecond) -
                                             kEpochDifferenceSeconds);
  struct tm tm = {};
  if (gmtime_r(&seconds, &tm) == nullptr)
    return false;
  fields.year = tm.tm_year + 1900;
  fields.month = tm.tm_mon + 1;
  fields.day = tm.tm_mday;
  fields.hour = tm.tm_hour;
  fields.minute = tm.tm_min;
  return true;
}

}  // namespace trust_internal
