/*
 * Makes a self-signed P-256 certificate and its key with OpenSSL, then writes both as PEM files
 * into the given folder. The certificate is its own issuer and is marked as a CA allowed to sign
 * certificates. That lets one file serve both as the server's certificate and as a client's trust
 * anchor, while the subject alternative names come from the caller.
 */
#include "support/test_cert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace qelm::test {
namespace {

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Self-signed, so the certificate is both subject and issuer in the extension context; no
    // configuration database is used.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Throws when the file cannot be opened or when the writer callback returns false.
void write_pem(const std::filesystem::path& path, auto&& write) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || !write(f)) throw std::runtime_error("cannot write " + path.string());
    std::fclose(f);
}

}  // namespace

TestCert::TestCert(const TempDir& dir, const char* names) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // Version field 2 means an X.509 v3 certificate, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour back, which absorbs small clock differences, to a week ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_alt_name, names);
    if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("cannot sign the test certificate");
    write_pem(cert_, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
    // The private key is written unencrypted, with no cipher or passphrase.
    write_pem(key_, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace qelm::test
