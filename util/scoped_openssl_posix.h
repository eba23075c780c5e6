// Owners of OpenSSL objects (absent at null), each freed with its own
// function. Linux only, and only for code that links libcrypto.
#ifndef KESTREL_UTIL_SCOPED_OPENSSL_POSIX_H_
#define KESTREL_UTIL_SCOPED_OPENSSL_POSIX_H_

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "util/scoped_resource.h"

namespace util {

template <typename T, auto Free>
struct OpenSslTraits {
  using Value = T*;
  static Value empty() { return nullptr; }
  static void close(Value object) { Free(object); }
};

template <typename T, auto Free>
using ScopedOpenSsl = ScopedResource<OpenSslTraits<T, Free>>;

// A stack that owns its certificates (CMS_get1_certs,
// X509_STORE_CTX_get1_chain) frees them with it; one whose certificates
// belong to another object (CMS_get0_signers) frees the stack alone.
inline void freeCertificateStack(STACK_OF(X509) * stack) {
  sk_X509_pop_free(stack, X509_free);
}
inline void freeBorrowedCertificateStack(STACK_OF(X509) * stack) {
  sk_X509_free(stack);
}
inline void freeOpenSslMemory(unsigned char* memory) {
  OPENSSL_free(memory);
}

using ScopedBio = ScopedOpenSsl<BIO, BIO_free>;
using ScopedCms = ScopedOpenSsl<CMS_ContentInfo, CMS_ContentInfo_free>;
using ScopedStore = ScopedOpenSsl<X509_STORE, X509_STORE_free>;
using ScopedStoreContext = ScopedOpenSsl<X509_STORE_CTX, X509_STORE_CTX_free>;
using ScopedCertificateStack = ScopedOpenSsl<STACK_OF(X509), freeCertificateStack>;
using ScopedBorrowedCertificateStack = ScopedOpenSsl<STACK_OF(X509), freeBorrowedCertificateStack>;
// Memory OpenSSL allocates for the caller (ASN1_STRING_to_UTF8).
using ScopedOpenSslMemory = ScopedOpenSsl<unsigned char, freeOpenSslMemory>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_OPENSSL_POSIX_H_
