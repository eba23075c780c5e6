// Portable part of the auth token check. Must stay free of OS calls: the
// clock lives in auth_token_win.cpp and auth_token_posix.cpp, the calendar
// conversion in util/date_time.
#include "trust/auth_token.h"

#include <cstdio>
#include <utility>

#include "logging/logger.h"
#include "trust/md5_validator.h"

namespace {

// Shared with every client; part of the protocol.
const char kLeadingSalt[] = "QUOLL";
const char kTrailingSalt[] = "ZEP";

// The signature of the time text of time, or an empty string when either
// the text or the digest cannot be made.
std::wstring signatureAt(UtcTime time, const ValidatorFactory& makeValidator) {
  std::string text;
  if (!formatAuthTimeText(time, text))
    return std::wstring();
  return computeAuthSignature(text, makeValidator);
}

}  // namespace

std::unique_ptr<ValidatorBase> makeMD5Validator() {
  return std::make_unique<MD5Validator>();
}

bool formatAuthTimeText(UtcTime time, std::string& text) {
  util::UtcFields f;
  if (!util::utcFieldsOf(time, f))
    return false;
  char buffer[64];
  int n = snprintf(buffer, sizeof(buffer), "%02d%02d%04d:%02d:%02d", f.day, f.month, f.year, f.hour,
                   f.minute);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer))
    return false;
  text.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::wstring computeAuthSignature(std::string text) {
  return computeAuthSignature(std::move(text), makeMD5Validator);
}

std::wstring computeAuthSignature(std::string text, const ValidatorFactory& makeValidator) {
  std::wstring result;
  // Plain bytes, no terminator: the client hashes exactly these.
  const std::string input = kLeadingSalt + text + kTrailingSalt;
  std::unique_ptr<ValidatorBase> validator = makeValidator();
  if (!validator ||
      !validator->getSignatureStringOfData(reinterpret_cast<const uint8_t*>(input.data()),
                                           static_cast<uint32_t>(input.size()), result)) {
    kiln::getLogger().logger().error(L"", L"Kestrel helper: MD5 getSignatureStringOfData failed!");
    result.clear();
  }
  return result;
}

std::wstring computeAuthToken(UtcTime time) {
  return signatureAt(time, makeMD5Validator);
}

bool validateAuthToken(const std::wstring& token) {
  return validateAuthToken(token, currentUtcTime(), makeMD5Validator);
}

bool validateAuthToken(const std::wstring& token, UtcTime now) {
  return validateAuthToken(token, now, makeMD5Validator);
}

bool validateAuthToken(const std::wstring& token,
                       UtcTime now,
                       const ValidatorFactory& makeValidator) {
  // An empty signature means none could be computed; compared as it is, it
  // would let an empty token in.
  const std::wstring current = signatureAt(now, makeValidator);
  if (!current.empty() && token == current)
    return true;
  if (now >= kUtcTicksPerMinute) {
    const std::wstring previous = signatureAt(now - kUtcTicksPerMinute, makeValidator);
    if (!previous.empty() && token == previous)
      return true;
  }
  kiln::getLogger().logger().error(L"", L"Kestrel helper: Auth token didnt match !");
  return false;
}
