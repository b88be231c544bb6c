#pragma once
// A WebSocket server over TLS on 127.0.0.1 for tests: it records every handshake request
// and every frame a client sends, answers the keep-alive text `{"type":"ping"}` with
// `{"type":"pong"}` as the service does, can refuse handshakes with an HTTP status, and sends
// text, Ping and Close frames on the newest connection when told to. A connection can also
// be left to raw bytes, to play a server that breaks off or falls silent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_cert.hpp"

namespace qelm::test {

class WsServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Handshake {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(std::string_view name) const;  // any letter case
    };
    struct Received {
        enum class Kind : std::uint8_t { text, pong, close, raw };  // raw: bytes as read, on a raw connection
        std::size_t connection;  // 1 for the first accepted connection
        Kind kind;
        std::string data;
        Clock::time_point at;
    };

    explicit WsServer(const TestCert& cert);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    int port() const;
    // "wss://{host}:{port}/ws"
    std::string url(std::string_view host = "127.0.0.1") const;

    // The next handshakes are answered with these statuses, one each, before any is accepted.
    void refuse_next(std::vector<int> statuses);
    // The next accepted handshake's answer carries this header (a Sec-WebSocket-Extensions or
    // Sec-WebSocket-Protocol the client never asked for, say).
    void answer_next_with_header(std::string name, std::string value);
    // The next accepted connection takes only `send_raw`: what the client sends is recorded
    // as raw bytes, nothing is answered (no pong, no Close), and the socket stays open until
    // the server ends.
    void leave_next_raw();

    // Handshake requests that got past TLS, in order (refused ones included).
    std::vector<Handshake> handshakes() const;
    // Connections upgraded to WebSocket so far.
    std::size_t connections() const;
    std::vector<Received> received() const;
    // Waits until `pred` holds; false when `timeout` passed first.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits for at least `n` frames of that kind (on any connection).
    bool wait_received(Received::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const;
    std::size_t count(Received::Kind kind) const;

    // On the newest connection, queued in order.
    void send_text(std::string text);
    void send_ping(std::string payload);
    void send_close(std::uint16_t code);
    // Bytes written as they are, inside TLS.
    void send_raw(std::string bytes);
    // Ends the newest connection's socket without a Close frame.
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qelm::test
