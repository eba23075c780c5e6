/*
 * Reads the Unix realtime clock and shifts it onto the UtcTime scale of 100-nanosecond ticks since
 * 1601.
 */
#include "trust/auth_token.h"

#include <ctime>

#include "util/date_time.h"

UtcTime currentUtcTime() {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<UtcTime>(ts.tv_sec + util::kFileTimeEpochOffsetSeconds) * kUtcTicksPerSecond +
         static_cast<UtcTime>(ts.tv_nsec / 100);
}
