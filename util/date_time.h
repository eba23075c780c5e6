// Local date and time, broken down, and the texts built from it; and the
// breakdown of a UTC time kept as a Windows FILETIME value, which both
// targets use for times that travel between processes.
#ifndef KESTREL_UTIL_DATE_TIME_H_
#define KESTREL_UTIL_DATE_TIME_H_

#include <cstdint>
#include <string>

namespace util {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime localTimeNow();
// Milliseconds since 1 January 1970 UTC, as local time.
LocalTime localTimeFromEpochMs(int64_t ms);

// "M-d-yyyy hh-mm-ss" of the given time (the month and day without leading
// zeros); used in file names, so it holds no ":" or "/".
bool formatDateTimeString(const LocalTime& time, std::wstring& out);
// The same text for the current local time.
bool getDateTimeString(std::wstring& out);

// "MM/dd/yy HH:mm:ss:mmm", the classic locale's "%x %X" with milliseconds.
std::wstring formatLogTimeStamp(const LocalTime& time);

uint32_t currentThreadId();

// A FILETIME value: 100-nanosecond units since 1 January 1601 UTC.
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
// Seconds from 1 January 1601, the FILETIME epoch, to 1 January 1970, the
// Unix epoch.
constexpr int64_t kFileTimeEpochOffsetSeconds = 11644473600LL;

struct UtcFields {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Calendar fields of a FILETIME value; false when it cannot be converted.
// Both targets accept what FileTimeToSystemTime accepts: up to INT64_MAX.
bool utcFieldsOf(uint64_t fileTime, UtcFields& fields);

}  // namespace util

#endif  // KESTREL_UTIL_DATE_TIME_H_
