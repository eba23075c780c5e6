// Portable date-time texts. Must stay free of OS calls.
#include "util/date_time.h"

#include <cwchar>

namespace util {

std::wstring formatLogTimeStamp(const LocalTime& t) {
  wchar_t buffer[64];
  swprintf(buffer, 64, L"%02d/%02d/%02d %02d:%02d:%02d:%03d", t.month, t.day, t.year % 100, t.hour,
           t.minute, t.second, t.millisecond);
  return buffer;
}

bool getDateTimeString(std::wstring& out) {
  return formatDateTimeString(localTimeNow(), out);
}

}  // namespace util
