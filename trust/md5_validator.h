// The MD5 validator, algorithm "TYPE1": CryptoAPI on Windows, OpenSSL's
// libcrypto on Linux. The provider (Windows) and the implementation (Linux)
// are obtained on the first digest and kept for the life of the process;
// each digest has its own hash object. On Windows the first digest creates
// the key container "ITWncJlchoxehc" in the user's key store, which then
// persists; no key is ever made in it.
#ifndef KESTREL_TRUST_MD5_VALIDATOR_H_
#define KESTREL_TRUST_MD5_VALIDATOR_H_

#include <cstdint>
#include <string>

#include "trust/validator.h"

class MD5Validator : public ValidatorBase {
 public:
  static constexpr uint32_t kDigestSize = 16;

  MD5Validator();

  // 32 lower-case hex digits.
  bool getSignatureStringOfData(const uint8_t* data,
                                uint32_t length,
                                std::wstring& output) override;
  // Fails when *digestLength is below kDigestSize.
  bool computeDigest(const uint8_t* data,
                     uint32_t length,
                     uint8_t* digest,
                     uint32_t* digestLength) override;
};

#endif  // KESTREL_TRUST_MD5_VALIDATOR_H_
