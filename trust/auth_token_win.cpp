/*
 * A FILETIME already counts 100-nanosecond units since 1601, so its two halves joined are the
 * UtcTime.
 */
#include "trust/auth_token.h"

#include "util/win_support.h"

UtcTime currentUtcTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  return ticks.QuadPart;
}
