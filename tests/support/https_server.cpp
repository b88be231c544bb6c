/*
 * Generates a throwaway key and self-signed certificate with openssl, then serves TLS with httplib
 * on a free loopback port from a background thread. Destruction stops the server and joins that
 * thread.
 */
#include "support/https_server.hpp"

#include <stdexcept>

#include "support/run_process.hpp"

namespace qelm::test {

HttpsServer::HttpsServer(const std::filesystem::path& dir) : cert_(dir / "server-cert.pem"), key_(dir / "server-key.pem") {
    std::filesystem::create_directories(dir);
    auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key_.string(), "-out", cert_.string()},
                         {{"PATH", "/usr/bin:/bin"}});
    if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the TLS server cannot start");
    // bind_to_any_port answers the port it picked; zero or less means the bind failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no port for the TLS server");
    // Binding happens before the thread starts, so port() and origin() are right as soon as the
    // constructor returns, with no wait for the listener.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
    // stop() makes listen_after_bind return, so the join below does not hang.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace qelm::test
