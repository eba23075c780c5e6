/*
 * Converts between the Windows clock and the portable LocalTime and UtcFields records.
 * localTimeNow and localTimeFromEpochMs both end in fromSystemTime, which copies SYSTEMTIME fields
 * one to one. formatDateTimeString goes the other way and builds text through the user locale's
 * date and time formatters. Windows calls report failure through their results, which these
 * functions turn into a default LocalTime or false.
 */
#include "util/date_time.h"

#include "util/win_support.h"

namespace util {
namespace {

LocalTime fromSystemTime(const SYSTEMTIME& st) {
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

}  // namespace

LocalTime localTimeNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return fromSystemTime(st);
}

LocalTime localTimeFromEpochMs(int64_t ms) {
  ULARGE_INTEGER ticks;
  // Epoch milliseconds become FILETIME ticks: shift by the offset between the two epochs, then
  // multiply by 10000 ticks of 100 ns per millisecond.
  ticks.QuadPart = static_cast<ULONGLONG>(ms + kFileTimeEpochOffsetSeconds * 1000) * 10000ULL;
  FILETIME utc = {ticks.LowPart, ticks.HighPart};
  FILETIME local;
  SYSTEMTIME st = {};
  // If either conversion fails, the result is a default-constructed LocalTime rather than an
  // error.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
    return LocalTime();
  return fromSystemTime(st);
}

bool formatDateTimeString(const LocalTime& t, std::wstring& out) {
  // wMilliseconds stays zero, since neither format below shows it.
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(t.year);
  st.wMonth = static_cast<WORD>(t.month);
  st.wDay = static_cast<WORD>(t.day);
  st.wHour = static_cast<WORD>(t.hour);
  st.wMinute = static_cast<WORD>(t.minute);
  st.wSecond = static_cast<WORD>(t.second);
  wchar_t timePart[256] = {};
  wchar_t datePart[256] = {};
  wchar_t joined[256] = {};
  // A part that fails to format contributes an empty text.
  GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, &st, L"hh'-'mm'-'ss", timePart, 256);
  GetDateFormatW(LOCALE_USER_DEFAULT, 0, &st, L"M-d-yyyy", datePart, 256);
  // swprintf gives a negative count when the joined text would not fit in 256 characters.
  if (swprintf(joined, 256, L"%ls %ls", datePart, timePart) < 0)
    return false;
  out.assign(joined);
  return true;
}

uint32_t currentThreadId() {
  return GetCurrentThreadId();
}

bool utcFieldsOf(uint64_t fileTime, UtcFields& fields) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart = fileTime;
  FILETIME utc = {ticks.LowPart, ticks.HighPart};
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&utc, &st))
    return false;
  fields.year = st.wYear;
  fields.month = st.wMonth;
  fields.day = st.wDay;
  fields.hour = st.wHour;
  fields.minute = st.wMinute;
  fields.second = st.wSecond;
  return true;
}

}  // namespace util
