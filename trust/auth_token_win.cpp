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

namespace trust_internal {

bool utcFieldsOf(UtcTime time, UtcFields& fields) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart = time;
  FILETIME fileTime = {ticks.LowPart, ticks.HighPart};
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&fileTime, &st))
    return false;
  fields.year = st.wYear;
  fields.month = st.wMonth;
  fields.day = st.wDay;
  fields.hour = st.wHour;
  fields.minute = st.wMinute;
  return true;
}

}  // namespace trust_internal
