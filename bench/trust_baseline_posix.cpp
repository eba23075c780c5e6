#include "bench/trust_baseline.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "util/text.h"

namespace bench {

struct TrustBaseline::State {
  X509_STORE* store = nullptr;
  ~State() { X509_STORE_free(store); }
};

bool TrustBaseline::available() {
  return true;
}

TrustBaseline::TrustBaseline() : state_(new State) {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_set_default_paths(store) == 1 &&
      X509_STORE_set_purpose(store, X509_PURPOSE_ANY) == 1) {
    state_->store = store;
  } else {
    X509_STORE_free(store);
  }
}

TrustBaseline::~TrustBaseline() = default;

bool TrustBaseline::ready() const {
  return state_->store != nullptr;
}

bool TrustBaseline::verify(const std::wstring& path) {
  std::string file;
  util::toUtf8(path, file);
  BIO* content = BIO_new_file(file.c_str(), "rb");
  BIO* signature = BIO_new_file((file + ".sig").c_str(), "rb");
  CMS_ContentInfo* cms = signature ? d2i_CMS_bio(signature, nullptr) : nullptr;
  bool ok = content != nullptr && cms != nullptr &&
            CMS_verify(cms, nullptr, state_->store, content, nullptr,
                       CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  if (ok) {
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    STACK_OF(X509)* carried = CMS_get1_certs(cms);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ok = signers != nullptr && sk_X509_num(signers) > 0 && context != nullptr &&
         X509_STORE_CTX_init(context, state_->store, sk_X509_value(signers, 0), carried) == 1 &&
         X509_verify_cert(context) == 1;
    if (ok) {
      STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(context);
      ok = chain != nullptr;
      sk_X509_pop_free(chain, X509_free);
    }
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(carried, X509_free);
    sk_X509_free(signers);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(signature);
  BIO_free(content);
  return ok;
}

}  // namespace bench
