/*
 * Checks a file's detached CMS signature with plain OpenSSL calls against a trust store set up
 * once in the constructor. verify() first checks the signature over the content, then builds the
 * signer's chain separately. ready() tells whether that store could be set up, and verify() relies
 * on it.
 */
#include "bench/trust_baseline.h"

#include <utility>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "util/scoped_openssl_posix.h"
#include "util/text.h"

namespace bench {

// Holds the store shared by every verify() call; it stays empty when setting it up fails.
struct TrustBaseline::State {
  util::ScopedStore store;
};

bool TrustBaseline::available() {
  return true;
}

TrustBaseline::TrustBaseline() : state_(new State) {
  util::ScopedStore store(X509_STORE_new());
  // The store is kept only when all three steps succeed, so ready() is false after any failure and
  // no store is left half set up.
  if (store.valid() && X509_STORE_set_default_paths(store.get()) == 1 &&
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) == 1) {
    state_->store = std::move(store);
  }
}

TrustBaseline::~TrustBaseline() = default;

bool TrustBaseline::ready() const {
  return state_->store.valid();
}

bool TrustBaseline::verify(const std::wstring& path) {
  std::string file;
  util::toUtf8(path, file);
  util::ScopedBio content(BIO_new_file(file.c_str(), "rb"));
  util::ScopedBio signature(BIO_new_file((file + ".sig").c_str(), "rb"));
  util::ScopedCms cms(signature.valid() ? d2i_CMS_bio(signature.get(), nullptr) : nullptr);
  // CMS_NO_SIGNER_CERT_VERIFY limits this call to the signature over the content, read as binary;
  // the signer's certificate is checked below against the same store.
  bool ok = content.valid() && cms.valid() &&
            CMS_verify(cms.get(), nullptr, state_->store.get(), content.get(), nullptr,
                       CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  if (ok) {
    util::ScopedBorrowedCertificateStack signers(CMS_get0_signers(cms.get()));
    util::ScopedCertificateStack carried(CMS_get1_certs(cms.get()));
    util::ScopedStoreContext context(X509_STORE_CTX_new());
    // The first signer is verified with the certificates carried in the signature as untrusted
    // intermediates; an empty signer list fails.
    ok = signers.valid() && sk_X509_num(signers.get()) > 0 && context.valid() &&
         X509_STORE_CTX_init(context.get(), state_->store.get(), sk_X509_value(signers.get(), 0),
                             carried.get()) == 1 &&
         X509_verify_cert(context.get()) == 1;
    if (ok) {
      util::ScopedCertificateStack chain(X509_STORE_CTX_get1_chain(context.get()));
      ok = chain.valid();
    }
  }
  return ok;
}

}  // namespace bench
