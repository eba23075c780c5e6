/*
 * Tests the auth token at fixed UTC instants built with utc, so only the clock test depends on
 * when it runs. RecordingValidator, handed in through recordingFactory, shows the exact bytes
 * hashed and can make every digest fail; AuthTokenLogTest checks which ERROR lines each outcome
 * writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "trust/auth_token.h"
#include "trust/md5_validator.h"

namespace {

using testing_support::errorEntry;
using testing_support::LogEntries;
using testing_support::LogEntry;

// Days from 1 January 1970 to the given date of the proleptic Gregorian
// calendar (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year so that a leap day ends the computed
  // year; for 1 January 1970, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of year counted from 1 March: March maps to 0, and January, as month 10 of the shifted
  // year, to (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

UtcTime utc(int year, int month, int day, int hour, int minute, int second) {
  // Seconds from 1 January 1601 to 1 January 1970, the step from the civil day count to the
  // UtcTime epoch.
  constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;
  const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second + kEpochDifferenceSeconds;
  return static_cast<UtcTime>(seconds) * kUtcTicksPerSecond;
}

// MD5 that records each signature input and can be made to fail.
class RecordingValidator : public MD5Validator {
 public:
  RecordingValidator(std::vector<std::string>* inputs, bool fail) : inputs_(inputs), fail_(fail) {}

  bool computeDigest(const uint8_t* data,
                     uint32_t length,
                     uint8_t* digest,
                     uint32_t* digestLength) override {
    // The input is recorded before failure is decided, so a failing validator still shows what it
    // was asked to hash.
    inputs_->emplace_back(reinterpret_cast<const char*>(data), length);
    // With fail set, the base digest is never computed and the call reports failure.
    return !fail_ && MD5Validator::computeDigest(data, length, digest, digestLength);
  }

 private:
  std::vector<std::string>* inputs_;
  bool fail_;
};

ValidatorFactory recordingFactory(std::vector<std::string>* inputs, bool fail) {
  // Each call makes a fresh validator that appends to the same vector, which must outlive every
  // validator made.
  return [inputs, fail] { return std::make_unique<RecordingValidator>(inputs, fail); };
}

TEST(AuthTokenTest, TimeTextIsUtcDayMonthYearHourMinuteWithLeadingZeros) {
  const struct {
    UtcTime time;
    const char* text;
  } cases[] = {
      {utc(2026, 1, 5, 3, 7, 9), "05012026:03:07"},
      {utc(2025, 12, 31, 23, 59, 59), "31122025:23:59"},
      {utc(2026, 1, 1, 0, 0, 20), "01012026:00:00"},
      {utc(2000, 2, 29, 12, 30, 0), "29022000:12:30"},
      {utc(2026, 12, 6, 6, 45, 0) + kUtcTicksPerSecond - 1, "06122026:06:45"},
  };
  // Seconds and ticks below the minute never show in the text: 23:59:59 formats as 23:59, and the
  // last tick of 06:45 still formats as 06:45.
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(formatAuthTimeText(c.time, text)) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(AuthTokenTest, TokenIsTheSaltedMd5OfTheTimeText) {
  // MD5 of "QUOLL06122026:06:45ZEP", computed with `openssl dgst -md5`.
  const std::wstring expected = L"730477f076851dc265aa6eca5790dc1c";
  EXPECT_EQ(computeAuthSignature("06122026:06:45"), expected);
  EXPECT_EQ(computeAuthToken(utc(2026, 12, 6, 6, 45, 0)), expected);
  // Second 59 yields the token of second 0, because the text holds only the minute.
  EXPECT_EQ(computeAuthToken(utc(2026, 12, 6, 6, 45, 59)), expected);
  EXPECT_TRUE(validateAuthToken(expected, utc(2026, 12, 6, 6, 45, 30)));
}

TEST(AuthTokenTest, SignatureInputIsTwentyTwoPlainBytes) {
  std::vector<std::string> inputs;
  EXPECT_FALSE(
      validateAuthToken(L"no match", utc(2026, 1, 5, 3, 7, 9), recordingFactory(&inputs, false)));
  EXPECT_EQ(inputs, (std::vector<std::string>{"QUOLL05012026:03:07ZEP", "QUOLL05012026:03:06ZEP"}));
  for (const std::string& input : inputs)
    EXPECT_EQ(input.size(), 22u);
}

TEST(AuthTokenTest, AcceptsTheCurrentAndThePreviousMinuteOnly) {
  // Added to second 59, this gives the last instant of the minute, the latest now still inside it.
  const UtcTime lastTick = kUtcTicksPerSecond - 1;
  const struct {
    const char* name;
    UtcTime now;
    UtcTime tokenTime;
    bool accepted;
  } cases[] = {
      {"current minute at second 0", utc(2026, 3, 14, 15, 9, 0), utc(2026, 3, 14, 15, 9, 0), true},
      {"current minute at second 59", utc(2026, 3, 14, 15, 9, 59) + lastTick,
       utc(2026, 3, 14, 15, 9, 0), true},
      {"previous minute at second 0", utc(2026, 3, 14, 15, 9, 0), utc(2026, 3, 14, 15, 8, 0), true},
      {"previous minute at second 59", utc(2026, 3, 14, 15, 9, 59) + lastTick,
       utc(2026, 3, 14, 15, 8, 0), true},
      {"two minutes earlier at second 0", utc(2026, 3, 14, 15, 9, 0), utc(2026, 3, 14, 15, 7, 0),
       false},
      {"two minutes earlier at second 59", utc(2026, 3, 14, 15, 9, 59), utc(2026, 3, 14, 15, 7, 59),
       false},
      {"next minute", utc(2026, 3, 14, 15, 9, 59), utc(2026, 3, 14, 15, 10, 0), false},
      {"last second of the year, current", utc(2025, 12, 31, 23, 59, 59),
       utc(2025, 12, 31, 23, 59, 0), true},
      {"last second of the year, previous", utc(2025, 12, 31, 23, 59, 59),
       utc(2025, 12, 31, 23, 58, 0), true},
      {"last second of the year, two earlier", utc(2025, 12, 31, 23, 59, 59),
       utc(2025, 12, 31, 23, 57, 0), false},
      {"last second of the year, next year", utc(2025, 12, 31, 23, 59, 59),
       utc(2026, 1, 1, 0, 0, 0), false},
      {"new year, current", utc(2026, 1, 1, 0, 0, 20), utc(2026, 1, 1, 0, 0, 0), true},
      {"new year, previous is last year", utc(2026, 1, 1, 0, 0, 20), utc(2025, 12, 31, 23, 59, 0),
       true},
      {"new year, two earlier", utc(2026, 1, 1, 0, 0, 20), utc(2025, 12, 31, 23, 58, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring token = computeAuthToken(c.tokenTime);
    // A signature is 32 hex digits, so any other size here would mean the digest failed.
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(validateAuthToken(token, c.now), c.accepted);
  }
}

TEST(AuthTokenTest, TokenIsComparedExactly) {
  const UtcTime now = utc(2026, 3, 14, 15, 9, 30);
  const std::wstring token = computeAuthToken(now);
  std::wstring upper = token;
  for (wchar_t& ch : upper)
    ch = (ch >= L'a' && ch <= L'f') ? static_cast<wchar_t>(ch - L'a' + L'A') : ch;
  // The token must hold at least one of the letters a to f, or the upper-case copy would equal it
  // and prove nothing.
  ASSERT_NE(upper, token);
  const struct {
    const char* name;
    std::wstring candidate;
  } rejected[] = {
      {"upper case", upper},
      {"leading blank", L" " + token},
      {"trailing blank", token + L" "},
      {"trailing NUL", token + std::wstring(1, L'\0')},
      {"one digit short", token.substr(0, 31)},
      {"empty", L""},
  };
  EXPECT_TRUE(validateAuthToken(token, now));
  for (const auto& r : rejected)
    EXPECT_FALSE(validateAuthToken(r.candidate, now)) << r.name;
}

TEST(AuthTokenTest, ProductionClockIsUtc) {
  const int64_t systemSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  // Dividing out the ticks and removing the 1601 offset gives Unix seconds; the five seconds allow
  // for the two clocks being read at different moments.
  const int64_t helperSeconds =
      static_cast<int64_t>(currentUtcTime() / kUtcTicksPerSecond) - 11644473600LL;
  EXPECT_LE(std::abs(helperSeconds - systemSeconds), 5);
  // A client that computes its token now is let in by the clock-reading
  // form: at worst the minute turns over in between.
  EXPECT_TRUE(validateAuthToken(computeAuthToken(currentUtcTime())));
}

// Catches what the token check logs.
class AuthTokenLogTest : public ::testing::Test {
 protected:
  testing_support::LogCapture log_;
};

// Both logged at ERROR (auth_token.cpp).
const LogEntry kDigestFailed = errorEntry(L"Kestrel helper: MD5 getSignatureStringOfData failed!");
const LogEntry kNoMatch = errorEntry(L"Kestrel helper: Auth token didnt match !");

TEST_F(AuthTokenLogTest, MismatchIsLoggedAndAMatchIsNot) {
  const UtcTime now = utc(2026, 3, 14, 15, 9, 30);
  // A match returns before the mismatch line is written, so nothing is logged.
  EXPECT_TRUE(validateAuthToken(computeAuthToken(now), now));
  EXPECT_EQ(log_.entries(), LogEntries{});
  EXPECT_FALSE(validateAuthToken(L"0123456789abcdef0123456789abcdef", now));
  EXPECT_EQ(log_.entries(), LogEntries{kNoMatch});
}

TEST_F(AuthTokenLogTest, WithoutADigestEveryTokenIsRefused) {
  const UtcTime now = utc(2026, 3, 14, 15, 9, 30);
  std::vector<std::string> inputs;
  const ValidatorFactory failing = recordingFactory(&inputs, true);
  EXPECT_EQ(computeAuthSignature("14032026:15:09", failing), L"");
  const std::wstring candidates[] = {L"", computeAuthToken(now),
                                     computeAuthToken(now - kUtcTicksPerMinute)};
  for (const std::wstring& token : candidates)
    EXPECT_FALSE(validateAuthToken(token, now, failing)) << testing::PrintToString(token);

  // The first entry comes from the direct computeAuthSignature call; computeAuthToken in
  // candidates uses the real MD5 and logs nothing. Each refused token then logs two digest
  // failures, for the current and the previous minute, and one mismatch: 1 + 3 * 3 = 10 entries.
  LogEntries expected = {kDigestFailed};
  for (size_t i = 0; i < 3; ++i)
    expected.insert(expected.end(), {kDigestFailed, kDigestFailed, kNoMatch});
  EXPECT_EQ(log_.entries(), expected);
}

}  // namespace
