#include "trust/md5_validator.h"

#include <openssl/evp.h>

namespace {

// The MD5 implementation, looked up once: an implicit lookup on every
// digest costs more than hashing a small segment. Never freed, like the
// library's own tables; should the lookup fail, every digest falls back to
// the implicit one.
const EVP_MD* md5Implementation() {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5 != nullptr ? md5 : EVP_md5();
}

}  // namespace

bool MD5Validator::computeDigest(const uint8_t* data,
                                 uint32_t length,
                                 uint8_t* digest,
                                 uint32_t* digestLength) {
  // CryptGetHashParam refuses a buffer too small for the digest; so do we.
  if (*digestLength < kDigestSize)
    return false;
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, md5Implementation(), nullptr) != 1)
    return false;
  *digestLength = size;
  return true;
}
