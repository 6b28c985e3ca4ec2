// Test certificates: a P-256 authority and a server certificate it signs, made in memory.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/net/testing/server.hpp"

namespace support::net::testing {

namespace {

// Deleter for the OpenSSL types used here. The overload follows the pointer's type, and unique_ptr
// calls it only for a non-null pointer.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) support::fatal(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> new_key() {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so ext still frees its own object.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values computed from a certificate need this context: "hash" reads the key of cert, "keyid"
    // the key identifier of issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "bad extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "cannot add extension");
}

// Issuer, extensions and signature are left to the caller, which must sign last.
Owned<X509> new_certificate(const std::string& common_name, EVP_PKEY* key, long serial) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // Versions count from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The start lies an hour back, so a clock that is slightly behind still accepts the
    // certificate; the end is 7 * 24 * 3600 = 604800 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    return cert;
}

std::string to_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM write failed");
    char* data = nullptr;
    // data points into memory that bio owns, so the bytes are copied before bio goes.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM write failed");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The authority is finished first, because the server certificate takes its issuer name, key
// identifier and signature from it. The authority's private key is not returned, so no further
// certificate can be signed with it.
TestCertificates make_certificates(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ip_addresses) {
    Owned<EVP_PKEY> ca_key = new_key();
    Owned<X509> ca = new_certificate("vantorel test authority", ca_key.get(), 1);
    // Issuer and subject are the same: the authority signs itself and serves as the root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before the server certificate is made, whose "keyid" extension copies this
    // identifier.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so it comes after all of them.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority failed");

    Owned<EVP_PKEY> key = new_key();
    Owned<X509> cert = new_certificate(dns_names.empty() ? "server" : dns_names.front(), key.get(), 2);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    std::string names;
    for (const std::string& n : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
    for (const std::string& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the certificate failed");

    return TestCertificates{to_pem(ca.get()), to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace support::net::testing
