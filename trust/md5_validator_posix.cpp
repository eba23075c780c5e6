#include "trust/md5_validator.h"

#include <openssl/evp.h>

namespace {

// Owner of a digest context, freed on every path.
class ScopedMdContext {
 public:
  ScopedMdContext() : context_(EVP_MD_CTX_new()) {}
  ScopedMdContext(const ScopedMdContext&) = delete;
  ScopedMdContext& operator=(const ScopedMdContext&) = delete;
  ~ScopedMdContext() { EVP_MD_CTX_free(context_); }

  EVP_MD_CTX* get() const { return context_; }
  bool valid() const { return context_ != nullptr; }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

bool MD5Validator::computeDigest(const uint8_t* data,
                                 uint32_t length,
                                 uint8_t* digest,
                                 uint32_t* digestLength) {
  // CryptGetHashParam refuses a buffer too small for the digest; so do we.
  if (*digestLength < kDigestSize)
    return false;
  ScopedMdContext context;
  unsigned int size = 0;
  if (!context.valid() || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data, length) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
    return false;
  *digestLength = size;
  return true;
}
