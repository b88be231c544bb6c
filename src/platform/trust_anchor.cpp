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
    for (const auto& c : anchors) X509_STORE_add_cert(store, c.get());
    ERR_clear_error();
}

}  // namespace qelm::tls
