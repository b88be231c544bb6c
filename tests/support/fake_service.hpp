#pragma once
// Local stand-ins for remote hosts: an HTTP server on 127.0.0.1 whose routes a test sets
// and which logs every request, a port that accepts connections but never answers, and
// a port where nothing listens.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_cert.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qelm::test {

struct LoggedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;  // tells connections apart

    std::string path() const;  // the target without its query
    // Every value of a header, in the order sent (name compared without letter case).
    std::vector<std::string> header_values(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
};

// A file route's behaviour, for download tests. Offsets are places in the file, so a
// resumed request continues where a cut one stopped.
struct FileScript {
    std::string body;
    // Answer a "Range: bytes=N-" request with 206 and the rest; false sends 200 and all.
    bool honour_range = true;
    // Answer only this status (404, 416, ...) without a body; 0 serves the file.
    int status = 0;
    // Served instead of `body` to the first `wrong_times` requests; -1: to every request.
    std::string wrong_body;
    int wrong_times = 0;
    // The first `cut_times` answers end (the connection closed) at this offset.
    std::size_t cut_at = 0;
    int cut_times = 0;
    // The first `stall_times` answers fall silent at this offset for `stall`, or, with a
    // `trickle`, send the rest one byte at a time with that long between two.
    std::size_t stall_at = 0;
    std::chrono::milliseconds stall{0};
    int stall_times = 0;
    std::chrono::milliseconds trickle{0};
    // Before every answer.
    std::chrono::milliseconds delay{0};
};

class FakeService {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeService();
    // Serves HTTPS with the certificate (clients must be told to trust it).
    explicit FakeService(const TestCert& tls);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:{port}", or https

    // Answers METHOD PATH (the raw path, without the query); unknown routes answer 404
    // with an empty body. A later route for the same pair replaces the earlier one.
    void route(std::string method, std::string path, Handler handler);
    // A fixed answer; a non-empty body is sent as application/json unless `headers` names
    // a content type.
    void reply(std::string method, std::string path, int status, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {});

    // Answers METHOD PATH with 200 and a body of spaces that never ends (chunked, until the
    // client goes away), or, with `announced`, a Content-Length of that many bytes whose body
    // runs as far as the client reads. A client that reads `bound` bytes of it has missed its
    // cap: the test fails saying so and the connection is cut, so a broken cap costs a moment
    // instead of the machine's memory or disk.
    void flood(std::string method, std::string path, std::optional<std::uint64_t> announced = std::nullopt,
               std::uint64_t bound = std::uint64_t{256} << 20);

    // Serves GET `path` as the script says (bodies streamed without a length).
    void serve_file(std::string path, FileScript script);
    // Ends every stall and trickle now by closing its connection (for a test whose client
    // did not give up as it should).
    void end_stalls();
    // Answers to file routes being sent now, and the most there ever were at once.
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;
    // The Range header of each request to `path` in order (none when it had none).
    std::vector<std::optional<std::string>> ranges(std::string_view path) const;

    std::vector<LoggedRequest> requests() const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_log();

private:
    explicit FakeService(const TestCert* tls);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::string scheme_ = "http";
};

// Accepts connections (the kernel completes them) but never reads or answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }
    std::string base() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (it was bound once and released).
int closed_port();

}  // namespace qelm::test
