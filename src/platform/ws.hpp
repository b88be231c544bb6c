#pragma once
// A WebSocket client over TLS (or plain TCP for ws:// addresses): the certificate and the
// host name are always verified, with SNI, against the system store plus one optional
// extra anchor for tests. The library's standard client time limits bound the connect and
// both handshakes; a closing handshake the peer never finishes, and a peer that falls silent,
// end the connection as a read error. One read stays pending for the whole life of a
// connection, so pings are answered with a pong of the same payload as they arrive; received
// frames queue up for the owner, who is poked on every arrival. Nothing here ever logs a
// header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace qelm::ws {

// The largest message read; a larger one fails the connection.
inline constexpr std::size_t max_message_size = std::size_t{16} << 20;

struct Frame {
    enum class Kind : std::uint8_t {
        text,
        binary,
        ping,  // already answered with a pong
        pong,
        close,  // the peer's Close frame; nothing follows
        ended,  // a read error or the end of the stream; nothing follows
    };
    Kind kind = Kind::text;
    std::string data;  // text and binary payloads, ping and pong data
    std::optional<std::uint16_t> close_code;  // close: the code, when the frame carried one
};

struct OpenError {
    enum class Kind : std::uint8_t {
        address,  // not a usable ws:// or wss:// address, or a header value that is not text
        refused,  // the server answered the handshake with an HTTP status other than 101
        failed,  // name resolution, connect, TLS, a time limit, a malformed answer
        cancelled,
    };
    Kind kind = Kind::failed;
    std::uint16_t status = 0;  // refused: the answer's status
    std::string message;  // never holds a header value
};

struct OpenOptions {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the handshake request
    std::optional<std::filesystem::path> extra_ca_file;  // trusted besides the system store
    std::stop_token stop;  // looked at while opening; a stop ends it `cancelled`
    std::function<void()> on_frame;  // called on the connection's thread after each frame queues
    // No frame from the peer for this long ends the connection; none: it may stay silent.
    std::optional<std::chrono::milliseconds> silence_limit;
    // How long a closing handshake may take once either side started it.
    std::chrono::milliseconds close_limit{5'000};
};

class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, OpenError> open(OpenOptions options);
    // Drops the connection without a Close frame.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The oldest frame not taken yet, if any.
    std::optional<Frame> take();
    // Writes one text frame (one write at a time); false when the write failed or the
    // connection is gone, and then the connection's last frame (close or ended) is queued.
    bool send_text(std::string text);
    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qelm::ws
