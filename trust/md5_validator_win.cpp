#include "trust/md5_validator.h"

#include <mutex>

#include "util/win_support.h"
// WIN32_LEAN_AND_MEAN leaves CryptoAPI out of <windows.h>.
#include <wincrypt.h>

namespace {

const wchar_t kKeyContainer[] = L"ITWncJlchoxehc";

// Owner of a hash object; the provider outlives every hash.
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

// The provider of the named container, acquired on first use and kept for
// the life of the process: opening the container costs several times more
// than hashing a segment. The first call for a user finds the container
// missing and creates it. A failure is not kept; the next call tries again.
// Never released: the system takes it back with the process, and releasing
// it from a static destructor would run inside the exiting loader.
HCRYPTPROV sharedProvider() {
  static std::mutex lock;
  static HCRYPTPROV provider = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (provider == 0) {
    HCRYPTPROV raw = 0;
    if (!CryptAcquireContextW(&raw, kKeyContainer, nullptr, PROV_RSA_FULL, 0)) {
      raw = 0;
      if (!CryptAcquireContextW(&raw, kKeyContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return 0;
    }
    provider = raw;
  }
  return provider;
}

}  // namespace

bool MD5Validator::computeDigest(const uint8_t* data,
                                 uint32_t length,
                                 uint8_t* digest,
                                 uint32_t* digestLength) {
  const HCRYPTPROV provider = sharedProvider();
  HCRYPTHASH rawHash = 0;
  if (provider == 0 || !CryptCreateHash(provider, CALG_MD5, 0, 0, &rawHash))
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
