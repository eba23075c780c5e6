// The Linux verifier: a detached DER CMS signature at path + ".sig" over the
// file's exact bytes, checked with OpenSSL against the default trust store.
//
// Every entry point reads the bytes through one open descriptor, so that the
// file verified is one file from start to end whatever happens to its name.
// Files are opened without blocking and must be regular files: a FIFO would
// block the open or feed any bytes its writer likes, a device such as
// /dev/zero never ends. Sizes are bounded before anything is read: the file
// checked by kMaxSignedFileBytes, its signature by kMaxSignatureFileBytes,
// read once into memory and parsed from there.
#include "trust/code_signature.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/safe_path_posix.h"
#include "util/scoped_fd.h"
#include "util/scoped_openssl_posix.h"
#include "util/text.h"

namespace {

using util::ScopedBio;
using util::ScopedCertificateStack;
using util::ScopedCms;
using util::ScopedOpenSslMemory;
using util::ScopedStore;
using util::ScopedStoreContext;

bool isRegularFile(int file) {
  struct stat st;
  return fstat(file, &st) == 0 && S_ISREG(st.st_mode);
}

// An empty descriptor for a file that cannot be opened or is no regular file.
// A /proc magic link is not followed: it leads into another process's
// mount namespace, where a user may have mounted anything.
util::ScopedFd openRegularFile(const std::wstring& path) {
  std::string narrow;
  if (!util::toUtf8(path, narrow))
    return util::ScopedFd();
  util::ScopedFd file(
      util::openWithoutMagicLinks(narrow, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.valid() && !isRegularFile(file.get()))
    file.reset();
  return file;
}

// Reads the open file from its start; the descriptor stays the caller's.
ScopedBio readFromStart(int file) {
  if (!isRegularFile(file) || lseek(file, 0, SEEK_SET) != 0)
    return ScopedBio();
  return ScopedBio(BIO_new_fd(file, BIO_NOCLOSE));
}

// The detached signature beside path, read once from the file that was
// opened, so that the bytes parsed are the bytes measured against the
// bound.
SignatureVerdict readDetachedSignature(const std::wstring& path, std::string& bytes) {
  util::ScopedFd file = openRegularFile(path + L".sig");
  if (!file.valid())
    return SignatureVerdict::kNoSignature;
  struct stat st;
  if (fstat(file.get(), &st) != 0)
    return SignatureVerdict::kUnreadable;
  if (static_cast<uint64_t>(st.st_size) > kMaxSignatureFileBytes)
    return SignatureVerdict::kTooLarge;
  // One byte more than the bound tells a file that grew meanwhile.
  bytes.resize(static_cast<size_t>(kMaxSignatureFileBytes) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.get(), &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return SignatureVerdict::kUnreadable;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSignatureFileBytes)
    return SignatureVerdict::kTooLarge;
  bytes.resize(got);
  return SignatureVerdict::kTrusted;
}

// The system's roots, or those SSL_CERT_FILE / SSL_CERT_DIR name. Purpose
// "any": OpenSSL would otherwise demand the S/MIME signing purpose, which a
// code-signing leaf lacks; the code-signing usage is checked separately.
ScopedStore newTrustStore() {
  ScopedStore store(X509_STORE_new());
  if (!store.valid() || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1)
    return ScopedStore();
  return store;
}

// Loading the system's roots costs far more than a check, so the store is
// built once and kept for as long as the variables that choose the roots
// stay the same (tests change them; the helper never does).
ScopedStore defaultTrustStore() {
  static std::mutex lock;
  // One reference, kept for the process's life: never destroyed.
  static ScopedStore* const kept = new ScopedStore;
  static std::string keptFor;
  std::string key;
  for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* value = std::getenv(name);
    key += value ? "=" + std::string(value) : std::string("unset");
    key += '\n';
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!kept->valid() || key != keptFor) {
    ScopedStore fresh = newTrustStore();
    if (!fresh.valid())
      return ScopedStore();
    *kept = std::move(fresh);
    keptFor = key;
  }
  if (X509_STORE_up_ref(kept->get()) != 1)
    return ScopedStore();
  return ScopedStore(kept->get());
}

// The certificate of the first signer, owned by cms; set by CMS_verify.
X509* firstSigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1)
    return nullptr;
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
  return signer;
}

// An extended key usage extension that names code signing. A leaf without
// the extension would be good for every usage; that is not enough here.
bool allowsCodeSigning(X509* leaf) {
  return (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
}

// CMS_verify does not hand out the chain it built; building it again from
// the same store and the same certificates gives that chain, leaf first.
ScopedCertificateStack verifiedChain(X509_STORE* store, X509* leaf, CMS_ContentInfo* cms) {
  ScopedCertificateStack carried(CMS_get1_certs(cms));
  ScopedStoreContext context(X509_STORE_CTX_new());
  if (!context.valid() || X509_STORE_CTX_init(context.get(), store, leaf, carried.get()) != 1 ||
      X509_verify_cert(context.get()) != 1)
    return ScopedCertificateStack();
  return ScopedCertificateStack(X509_STORE_CTX_get1_chain(context.get()));
}

// Replaces name with the certificate's simple display name, as Crypt32's
// CERT_NAME_SIMPLE_DISPLAY_TYPE picks it; leaves it unchanged when the
// certificate has none or it cannot be read.
void getCertificateDisplayName(const X509* certificate, std::wstring& name) {
  if (certificate == nullptr)
    return;
  // The attributes CERT_NAME_SIMPLE_DISPLAY_TYPE looks at, in its order.
  static const int kNameAttributes[] = {NID_commonName, NID_organizationalUnitName,
                                        NID_organizationName, NID_pkcs9_emailAddress};
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int attribute : kNameAttributes) {
    int index = X509_NAME_get_index_by_NID(subject, attribute, -1);
    if (index < 0)
      continue;
    ScopedOpenSslMemory utf8;
    int length = ASN1_STRING_to_UTF8(utf8.receive(),
                                     X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    std::wstring text;
    if (length > 0 &&
        util::fromUtf8(
            std::string(reinterpret_cast<const char*>(utf8.get()), static_cast<size_t>(length)),
            text) &&
        !text.empty())
      name = text;
    return;
  }
}

// The names of the verified signer chain of the bytes of file, whose
// signature is at path + ".sig"; nothing when the verifier rejects them,
// and the verdict says why.
SignatureVerdict appendSignerChainNames(int file,
                                        const std::wstring& path,
                                        trust_internal::ChainNames& names) {
  uint64_t size = 0;
  if (!trust_internal::openFileSize(file, size))
    return SignatureVerdict::kUnreadable;
  if (size > kMaxSignedFileBytes)
    return SignatureVerdict::kTooLarge;
  std::string signatureBytes;
  const SignatureVerdict read = readDetachedSignature(path, signatureBytes);
  if (read != SignatureVerdict::kTrusted)
    return read;
  ScopedBio signature(
      BIO_new_mem_buf(signatureBytes.data(), static_cast<int>(signatureBytes.size())));
  ScopedBio content = readFromStart(file);
  ScopedStore store = defaultTrustStore();
  if (!signature.valid() || !content.valid() || !store.valid())
    return SignatureVerdict::kUnreadable;
  ScopedCms cms(d2i_CMS_bio(signature.get(), nullptr));
  // First the signature over these bytes, then, apart, the signer's chain,
  // so that the two ways of failing can be told apart.
  if (!cms.valid() || CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr,
                                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return SignatureVerdict::kMismatch;
  X509* leaf = firstSigner(cms.get());
  if (leaf == nullptr || !allowsCodeSigning(leaf))
    return SignatureVerdict::kUntrustedChain;
  ScopedCertificateStack certificates = verifiedChain(store.get(), leaf, cms.get());
  if (!certificates.valid())
    return SignatureVerdict::kUntrustedChain;
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
    std::wstring name;
    getCertificateDisplayName(sk_X509_value(certificates.get(), i), name);
    trust_internal::appendChainName(names, name);
  }
  return SignatureVerdict::kTrusted;
}

}  // namespace

bool verifyFileSignature(const std::wstring& path) {
  util::ScopedFd file = openRegularFile(path);
  return file.valid() && verifyOpenFileSignature(file.get(), path);
}

SignatureVerdict checkOpenFileSignature(OpenFileRef file, const std::wstring& path) {
  trust_internal::ChainNames names;
  SignatureVerdict verdict = appendSignerChainNames(file, path, names);
  return trust_internal::judgeSignerNames(verdict, names);
}

long getSignerChainNames(const std::wstring& path, std::wstring& chain) {
  util::ScopedFd file = openRegularFile(path);
  trust_internal::ChainNames names;
  if (file.valid())
    appendSignerChainNames(file.get(), path, names);
  for (const std::wstring& name : names)
    trust_internal::appendChainName(chain, name);
  return 0;
}
