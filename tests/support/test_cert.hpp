#pragma once
// A self-signed certificate for local TLS servers in tests: P-256, valid for "localhost"
// and 127.0.0.1, usable both as the server's certificate and as the trust anchor that a
// client is told to accept.
#include <filesystem>

#include "support/temp_dir.hpp"

namespace qelm::test {

class TestCert {
public:
    // Writes "cert.pem" and "key.pem" into the folder; `names` in the subjectAltName form.
    explicit TestCert(const TempDir& dir, const char* names = "DNS:localhost,IP:127.0.0.1");
    const std::filesystem::path& cert() const { return cert_; }
    const std::filesystem::path& key() const { return key_; }

private:
    std::filesystem::path cert_;
    std::filesystem::path key_;
};

}  // namespace qelm::test
