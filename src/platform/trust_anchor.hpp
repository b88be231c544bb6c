#pragma once
// The one extra trust anchor the HTTP and WebSocket clients may be given (a test facility):
// every certificate of a PEM file, read once and added to a TLS context beside the system's.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/openssl_ptr.hpp"

namespace qelm::tls {

using Certificate = openssl::Owned<X509, X509_free>;

// Every certificate in the file; a file that cannot be read or holds none is refused.
std::expected<std::vector<Certificate>, std::string> read_trust_anchors(const std::filesystem::path& pem);

// Adds them to the context's store ("already there" is fine).
void add_trust_anchors(SSL_CTX* context, const std::vector<Certificate>& anchors);

using Store = openssl::Owned<X509_STORE, X509_STORE_free>;

// A store of every certificate in the bundle file and the anchors, verifying as libcurl's own
// does (trusted issuers first, an intermediate in it trusted as an anchor); none when the
// bundle cannot be read.
Store read_store(const std::filesystem::path& bundle, const std::vector<Certificate>& anchors);

}  // namespace qelm::tls
