#pragma once
// An HTTPS server on 127.0.0.1 with a certificate made for the test, for clients that
// trust it through QELM_TEST_CA_FILE.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace qelm::test {

class HttpsServer {
public:
    // Makes a self-signed certificate for 127.0.0.1 and localhost in `dir` and starts
    // listening on a free port. Routes may be added before or after the start.
    explicit HttpsServer(const std::filesystem::path& dir);
    ~HttpsServer();

    httplib::Server& routes() { return *server_; }
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The certificate to trust.
    const std::filesystem::path& ca_file() const { return cert_; }

private:
    std::filesystem::path cert_, key_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace qelm::test
