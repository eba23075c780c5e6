// The time-based auth token a client sends in its AUTH message: the MD5
// signature string of "QUOLL" + the UTC time text "DDMMYYYY:HH:MM" + "ZEP".
// The helper accepts the token of its current minute and of the minute
// before; a client computes its token with computeAuthToken.
//
// No state is shared between calls. Failures are logged at ERROR level and
// reported by the result; nothing is thrown except std::bad_alloc.
#ifndef KESTREL_TRUST_AUTH_TOKEN_H_
#define KESTREL_TRUST_AUTH_TOKEN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "trust/validator.h"
#include "util/date_time.h"

// A UTC time as 100-nanosecond units since 1 January 1601 (the value of a
// FILETIME).
using UtcTime = uint64_t;
constexpr UtcTime kUtcTicksPerSecond = util::kFileTimeTicksPerSecond;
constexpr UtcTime kUtcTicksPerMinute = 60 * kUtcTicksPerSecond;

// Gives the validator that computes one signature; replaced in tests to
// watch the signature input or to make the digest fail.
using ValidatorFactory = std::function<std::unique_ptr<ValidatorBase>()>;
std::unique_ptr<ValidatorBase> makeMD5Validator();

UtcTime currentUtcTime();

// "DDMMYYYY:HH:MM" of time; false when the time cannot be broken down.
bool formatAuthTimeText(UtcTime time, std::string& text);

// The signature string of "QUOLL" + text + "ZEP" (32 lower-case hex digits),
// or an empty string when the digest fails.
std::wstring computeAuthSignature(std::string text);
std::wstring computeAuthSignature(std::string text, const ValidatorFactory& makeValidator);

// The token a client sends at the given time; empty when it cannot be made.
std::wstring computeAuthToken(UtcTime time);

// True when the token, taken exactly as received, is the signature of the
// current UTC minute or of the minute 60 seconds earlier. When a signature
// cannot be computed it matches nothing, not even an empty token.
bool validateAuthToken(const std::wstring& token);
bool validateAuthToken(const std::wstring& token, UtcTime now);
bool validateAuthToken(const std::wstring& token,
                       UtcTime now,
                       const ValidatorFactory& makeValidator);

#endif  // KESTREL_TRUST_AUTH_TOKEN_H_
