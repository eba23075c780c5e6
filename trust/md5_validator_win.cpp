#include "trust/md5_validator.h"

#include "util/win_support.h"
// WIN32_LEAN_AND_MEAN leaves CryptoAPI out of <windows.h>.
#include <wincrypt.h>

namespace {

const wchar_t kKeyContainer[] = L"ITWncJlchoxehc";

// Owner of a provider context. Releasing keeps the caller's last error.
class ScopedCryptProvider {
 public:
  explicit ScopedCryptProvider(HCRYPTPROV provider) : provider_(provider) {}
  ScopedCryptProvider(const ScopedCryptProvider&) = delete;
  ScopedCryptProvider& operator=(const ScopedCryptProvider&) = delete;
  ~ScopedCryptProvider() {
    if (provider_ != 0) {
      DWORD saved = GetLastError();
      CryptReleaseContext(provider_, 0);
      SetLastError(saved);
    }
  }

  HCRYPTPROV get() const { return provider_; }

 private:
  HCRYPTPROV provider_;
};

// Owner of a hash object; destroyed before its provider is released, which
// declaration order in computeDigest guarantees.
class ScopedCryptHash {
 public:
  explicit ScopedCryptHash(HCRYPTHASH hash) : hash_(hash) {}
  ScopedCryptHash(const ScopedCryptHash&) = delete;
  ScopedCryptHash& operator=(const ScopedCryptHash&) = delete;
  ~ScopedCryptHash() {
    if (hash_ != 0) {
      DWORD saved = GetLastError();
      CryptDestroyHash(hash_);
      SetLastError(saved);
    }
  }

  HCRYPTHASH get() const { return hash_; }

 private:
  HCRYPTHASH hash_;
};

}  // namespace

bool MD5Validator::computeDigest(const uint8_t* data,
                                 uint32_t length,
                                 uint8_t* digest,
                                 uint32_t* digestLength) {
  // The named container only serves to get a provider handle; the first
  // call for a user finds it missing and creates it. A handle is taken into
  // its owner only once the call that made it has succeeded.
  HCRYPTPROV rawProvider = 0;
  if (!CryptAcquireContextW(&rawProvider, kKeyContainer, nullptr, PROV_RSA_FULL, 0)) {
    rawProvider = 0;
    if (!CryptAcquireContextW(&rawProvider, kKeyContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return false;
  }
  ScopedCryptProvider provider(rawProvider);
  HCRYPTHASH rawHash = 0;
  if (!CryptCreateHash(provider.get(), CALG_MD5, 0, 0, &rawHash))
    return false;
  ScopedCryptHash hash(rawHash);
  if (!CryptHashData(hash.get(), data, length, 0))
    return false;
  DWORD size = *digestLength;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0))
    return false;
  *digestLength = size;
  return true;
}
