// Owners of CryptoAPI providers and hash objects (absent at 0). Windows
// only: included by *_win.cpp sources alone. A hash must be destroyed before
// the provider it was made with is released.
#ifndef KESTREL_UTIL_SCOPED_CRYPT_WIN_H_
#define KESTREL_UTIL_SCOPED_CRYPT_WIN_H_

#include "util/scoped_resource.h"
#include "util/win_support.h"
// WIN32_LEAN_AND_MEAN leaves CryptoAPI out of <windows.h>.
#include <wincrypt.h>

namespace util {

struct CryptProviderTraits {
  using Value = HCRYPTPROV;
  static Value empty() { return 0; }
  static void close(Value provider) { CryptReleaseContext(provider, 0); }
};

struct CryptHashTraits {
  using Value = HCRYPTHASH;
  static Value empty() { return 0; }
  static void close(Value hash) { CryptDestroyHash(hash); }
};

using ScopedCryptProvider = ScopedResource<CryptProviderTraits>;
using ScopedCryptHash = ScopedResource<CryptHashTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_CRYPT_WIN_H_
