/*
 * Builds a self-signed X.509 certificate with a new P-256 key in memory through OpenSSL, and
 * hashes an existing PEM certificate. OpenSSL objects sit in unique_ptr aliases, so a throw midway
 * still frees them. Nearly every call's result passes through one check that turns failure into an
 * exception. Results leave as PEM text or hex, so callers never hold OpenSSL handles.
 */
#include "tls.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace house_sim {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Bignum = Owned<BIGNUM, BN_free>;

// OpenSSL reports failure as 0 or a negative number, and X509_sign returns the signature length,
// so any positive value passes. Pointer results are compared with nullptr first, giving 1 or 0.
void ok(int result, const char* what) {
  if (result <= 0) throw std::runtime_error(fmt::format("Creating the certificate failed at {}", what));
}

// The BIO keeps ownership of its buffer, which has no terminating zero, so the bytes are copied by
// length before the BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Certificate make_self_signed_certificate(const std::string& common_name) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("Creating the certificate key failed");
  Cert cert(X509_new());
  // X.509 versions count from zero: 2 means v3, which extensions require.
  ok(X509_set_version(cert.get(), 2), "version");
  Bignum serial(BN_new());
  // At most 63 random bits keep the serial positive and within eight bytes.
  ok(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  ok(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  ok(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  // 10 * 365 * 86400 is 315,360,000 seconds, which fits a 32-bit long; leap days are not counted.
  ok(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400) != nullptr, "validity");
  ok(X509_set_pubkey(cert.get(), key.get()), "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                reinterpret_cast<const unsigned char*>("solvane house simulator"), -1,
                                -1, 0),
     "subject");
  ok(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
     "subject");
  // Issuer equals subject in a self-signed certificate, so this follows the last subject entry.
  ok(X509_set_issuer_name(cert.get(), name), "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = fmt::format("DNS:{},DNS:localhost,IP:127.0.0.1", common_name);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  ok(ext != nullptr, "alternative names");
  ok(X509_add_ext(cert.get(), ext.get(), -1), "alternative names");
  // The signature covers all the fields above, so any new field or extension must be set before
  // this.
  ok(X509_sign(cert.get(), key.get(), EVP_sha256()), "signing");

  Certificate out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  ok(PEM_write_bio_X509(cert_bio.get(), cert.get()), "PEM");
  out.cert_pem = drain(cert_bio.get());
  Bio key_bio(BIO_new(BIO_s_mem()));
  ok(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "PEM");
  out.key_pem = drain(key_bio.get());
  return out;
}

std::string sha256_fingerprint(const std::string& cert_pem) {
  Bio bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("Not a PEM certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ok(X509_digest(cert.get(), EVP_sha256(), md, &n), "digest");
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and 32 bytes give 64 characters.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace house_sim
