/*
 * Loads extra certificates from a PEM file and adds them either to an existing TLS context's store
 * or to a fresh store built from a bundle file. OpenSSL can leave entries on its per-thread error
 * queue even on expected outcomes. Each function clears that queue before it returns, so stale
 * entries cannot show up in later error reports.
 */
#include "platform/trust_anchor.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace qelm::tls {

std::expected<std::vector<Certificate>, std::string> read_trust_anchors(const std::filesystem::path& pem) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pem.c_str(), "rb"), &std::fclose);
    if (!f) return std::unexpected("cannot read the extra trust anchor " + pem.string());
    std::vector<Certificate> out;
    while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();  // the end of the file reads as an error
    if (out.empty()) return std::unexpected("no certificate in " + pem.string());
    return out;
}

void add_trust_anchors(SSL_CTX* context, const std::vector<Certificate>& anchors) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // Return values are ignored, so one failed or duplicate addition does not stop the rest.
    for (const auto& c : anchors) X509_STORE_add_cert(store, c.get());
    ERR_clear_error();
}

Store read_store(const std::filesystem::path& bundle, const std::vector<Certificate>& anchors) {
    Store store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), bundle.c_str()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    for (const auto& c : anchors) X509_STORE_add_cert(store.get(), c.get());
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
}

}  // namespace qelm::tls
