#include "trust/md5_validator.h"

#include <mutex>

#include "util/scoped_crypt_win.h"

namespace {

const wchar_t kKeyContainer[] = L"ITWncJlchoxehc";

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
    util::ScopedCryptProvider acquired;
    if (!CryptAcquireContextW(acquired.receive(), kKeyContainer, nullptr, PROV_RSA_FULL, 0)) {
      // Whatever a failed call leaves there is no context to release.
      acquired.release();
      if (!CryptAcquireContextW(acquired.receive(), kKeyContainer, nullptr, PROV_RSA_FULL,
                                CRYPT_NEWKEYSET)) {
        acquired.release();
        return 0;
      }
    }
    provider = acquired.release();
  }
  return provider;
}

}  // namespace

bool MD5Validator::computeDigest(const uint8_t* data,
                                 uint32_t length,
                                 uint8_t* digest,
                                 uint32_t* digestLength) {
  const HCRYPTPROV provider = sharedProvider();
  util::ScopedCryptHash hash;
  if (provider == 0 || !CryptCreateHash(provider, CALG_MD5, 0, 0, hash.receive()))
    return false;
  if (!CryptHashData(hash.get(), data, length, 0))
    return false;
  DWORD size = *digestLength;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0))
    return false;
  *digestLength = size;
  return true;
}
