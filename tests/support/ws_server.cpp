#include "support/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qelm::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Completion token that hands back the error code in a tuple instead of throwing, so each step
// checks it and ends the coroutine quietly.
constexpr auto tuple = asio::as_tuple(use_awaitable);

// ASCII-only lowercasing, enough for HTTP header names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One queued outgoing item; `code` is read only for close, `data` for the other kinds.
struct Out {
    enum class Kind : std::uint8_t { text, ping, close, raw } kind;
    std::string data;
    std::uint16_t code = 0;
};

// State shared by a connection's reader and writer coroutines, both on the server thread, so `out`
// and `done` need no lock; `signal` is a timer used only as a wakeup, cancelled to rouse the
// writer.
struct Conn {
    Conn(beast::ssl_stream<beast::tcp_stream> tls, std::size_t index)
        : ws(std::move(tls)), signal(ws.get_executor()), index(index) {}
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    asio::steady_timer signal;
    std::deque<Out> out;
    std::size_t index;
    bool done = false;
};

}  // namespace

// Names compare without case, as HTTP requires; the first match wins.
std::optional<std::string> WsServer::Handshake::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

struct WsServer::Impl {
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    mutable std::mutex m;  // guards everything below
    mutable std::condition_variable changed;
    // Statuses for the next upgrade requests, one consumed per connection, in order.
    std::deque<int> refusals;
    std::optional<std::pair<std::string, std::string>> next_header;
    bool next_raw = false;
    std::vector<Handshake> handshakes;
    std::vector<Received> received;
    std::size_t connections = 0;
    // Where outgoing frames and drop go; set just before the upgrade is answered.
    std::shared_ptr<Conn> newest;

    // Takes the lock only for the append, then wakes waiters, so it can be called from the server
    // thread while the test reads.
    void record(std::size_t conn, Received::Kind kind, std::string data) {
        {
            std::lock_guard lock(m);
            received.push_back({conn, kind, std::move(data), Clock::now()});
        }
        changed.notify_all();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tuple);
            if (ec) co_return;
            // Sessions run detached, so a stuck connection does not hold up accepting more.
            asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
        }
    }

    awaitable<void> session(tcp::socket sock) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls);
        auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
        if (hs) co_return;  // an untrusted certificate ends here: nothing was sent over it
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rd, n] = co_await http::async_read(stream, buffer, req, tuple);
        if (rd) co_return;
        Handshake h{std::string(req.target()), {}};
        for (const auto& field : req)
            h.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        std::optional<int> refusal;
        {
            std::lock_guard lock(m);
            handshakes.push_back(std::move(h));
            // A refused request still counts in handshakes, but never in connections, and never
            // becomes newest.
            if (!refusals.empty()) {
                refusal = refusals.front();
                refusals.pop_front();
            }
        }
        changed.notify_all();
        if (refusal) {
            // 11 is HTTP/1.1 in Beast's version numbering; the connection ends after this answer.
            http::response<http::string_body> res{static_cast<http::status>(*refusal), 11};
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"code":"refused"})";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(stream, res, tuple);
            co_return;
        }

        std::size_t index;
        std::optional<std::pair<std::string, std::string>> header;
        bool raw;
        {
            std::lock_guard lock(m);
            // Connections are numbered from 1 in accept order, counting only upgrades that were
            // not refused.
            index = ++connections;
            // The header and raw settings are used once and reset, so only this connection gets
            // them.
            header = std::exchange(next_header, std::nullopt);
            raw = std::exchange(next_raw, false);
        }
        auto conn = std::make_shared<Conn>(std::move(stream), index);
        if (header)
            conn->ws.set_option(websocket::stream_base::decorator(
                [header = *header](websocket::response_type& res) { res.set(header.first, header.second); }));
        // Only pongs are recorded; other control frames are not.
        conn->ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) record(index, Received::Kind::pong, std::string(payload));
        });
        // Current before the answer goes out: a client that has seen it may be sent frames at
        // once, and those wait in `out` until the writer starts.
        {
            std::lock_guard lock(m);
            newest = conn;
        }
        changed.notify_all();
        auto [acc] = co_await conn->ws.async_accept(req, tuple);
        if (acc) co_return;
        // The writer starts only after the upgrade is accepted; frames queued earlier wait in
        // `out`.
        asio::co_spawn(ioc, writer(conn), asio::detached);

        // Raw mode reads the bytes beneath the WebSocket layer, so a test sees exactly what the
        // client sent; it ends when that read fails.
        if (raw) {
            std::array<char, 4096> bytes;
            for (;;) {
                auto [ec, size] = co_await conn->ws.next_layer().async_read_some(asio::buffer(bytes), tuple);
                if (ec) break;
                record(index, Received::Kind::raw, std::string(bytes.data(), size));
            }
        }
        beast::flat_buffer frames;
        // A close from the client is recorded with its code before the loop ends; any other error
        // ends it without a record.
        while (!raw) {
            auto [ec, size] = co_await conn->ws.async_read(frames, tuple);
            if (ec == websocket::error::closed)
                record(index, Received::Kind::close, std::to_string(conn->ws.reason().code));
            if (ec) break;
            std::string text = beast::buffers_to_string(frames.data());
            frames.consume(size);
            // A text {"type":"ping"} is answered with a pong text at once and is still recorded.
            if (text == R"({"type":"ping"})") queue(conn, {Out::Kind::text, R"({"type":"pong"})"});
            record(index, Received::Kind::text, std::move(text));
        }
        // `done` stops the writer, and cancelling the timer wakes it so it returns and drops its
        // Conn reference.
        conn->done = true;
        conn->signal.cancel();
    }

    awaitable<void> writer(std::shared_ptr<Conn> conn) {
        for (;;) {
            // Items go out one at a time in queue order, since a Beast stream takes one write at a
            // time; a failed write marks the connection done and leaves the rest unsent.
            while (!conn->out.empty() && !conn->done) {
                Out o = std::move(conn->out.front());
                conn->out.pop_front();
                boost::system::error_code ec;
                if (o.kind == Out::Kind::text)
                    std::tie(ec, std::ignore) = co_await conn->ws.async_write(asio::buffer(o.data), tuple);
                else if (o.kind == Out::Kind::ping)
                    std::tie(ec) = co_await conn->ws.async_ping(websocket::ping_data(o.data.c_str()), tuple);
                else if (o.kind == Out::Kind::raw)
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(conn->ws.next_layer(), asio::buffer(o.data), tuple);
                else std::tie(ec) = co_await conn->ws.async_close(websocket::close_reason(o.code), tuple);
                if (ec) conn->done = true;
            }
            if (conn->done) co_return;
            // With the queue empty, waits on a timer that never expires until queue or the session
            // cancels it; the cancel error is ignored.
            conn->signal.expires_at(asio::steady_timer::time_point::max());
            (void)co_await conn->signal.async_wait(tuple);
        }
    }

    // On the server's thread.
    static void queue(const std::shared_ptr<Conn>& conn, Out o) {
        conn->out.push_back(std::move(o));
        conn->signal.cancel();
    }

    // On the newest connection, from any thread.
    void queue(Out o) {
        // Posting moves the push onto the server thread, so `out` is touched only there; `newest`
        // is read when the task runs, not when it was queued.
        asio::post(ioc, [this, o = std::move(o)]() mutable {
            std::shared_ptr<Conn> conn;
            {
                std::lock_guard lock(m);
                conn = newest;
            }
            // With no connection yet, the item is dropped.
            if (conn) queue(conn, std::move(o));
        });
    }
};

WsServer::WsServer(const TestCert& cert) : impl_(std::make_unique<Impl>()) {
    impl_->tls.use_certificate_chain_file(cert.cert().string());
    impl_->tls.use_private_key_file(cert.key().string(), ssl::context::pem);
    // Port 0 lets the system pick a free port; port() reads it back.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(128);
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    // Every coroutine runs on this one thread, so they never run at the same time.
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsServer::~WsServer() {
    impl_->ioc.stop();
    // The thread is joined before newest is reset, so the server thread no longer uses it.
    impl_->thread.join();
    impl_->newest.reset();
}

int WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url(std::string_view host) const {
    return "wss://" + std::string(host) + ":" + std::to_string(port()) + "/ws";
}

// Each status refuses one later upgrade, in order, after any still queued.
void WsServer::refuse_next(std::vector<int> statuses) {
    std::lock_guard lock(impl_->m);
    impl_->refusals.insert(impl_->refusals.end(), statuses.begin(), statuses.end());
}

// A second call before the next connection replaces the first header.
void WsServer::answer_next_with_header(std::string name, std::string value) {
    std::lock_guard lock(impl_->m);
    impl_->next_header.emplace(std::move(name), std::move(value));
}

void WsServer::leave_next_raw() {
    std::lock_guard lock(impl_->m);
    impl_->next_raw = true;
}

std::vector<WsServer::Handshake> WsServer::handshakes() const {
    std::lock_guard lock(impl_->m);
    return impl_->handshakes;
}

std::size_t WsServer::connections() const {
    std::lock_guard lock(impl_->m);
    return impl_->connections;
}

std::vector<WsServer::Received> WsServer::received() const {
    std::lock_guard lock(impl_->m);
    return impl_->received;
}

std::size_t WsServer::count(Received::Kind kind) const {
    std::lock_guard lock(impl_->m);
    std::size_t n = 0;
    for (const auto& r : impl_->received) n += r.kind == kind;
    return n;
}

bool WsServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    // pred is checked before the deadline, so a condition already true returns at once even with a
    // zero timeout; it polls every 5 ms rather than waiting on `changed`.
    for (auto deadline = Clock::now() + timeout; !pred();) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WsServer::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(impl_->m);
            // connections counts a number as soon as it is taken, but newest is set a little
            // later, so both are checked to wait until the n-th connection can also receive
            // frames.
            return impl_->connections >= n && impl_->newest && impl_->newest->index >= n;
        },
        timeout);
}

bool WsServer::wait_received(Received::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return count(kind) >= n; }, timeout);
}

void WsServer::send_text(std::string text) { impl_->queue({Out::Kind::text, std::move(text)}); }
void WsServer::send_ping(std::string payload) { impl_->queue({Out::Kind::ping, std::move(payload)}); }
void WsServer::send_close(std::uint16_t code) { impl_->queue({Out::Kind::close, {}, code}); }
void WsServer::send_raw(std::string bytes) { impl_->queue({Out::Kind::raw, std::move(bytes)}); }

// Closes the newest connection's TCP socket on the server thread without a close frame, so the
// client sees an abrupt loss and the session's read fails.
void WsServer::drop() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard lock(impl->m);
            conn = impl->newest;
        }
        if (!conn) return;
        boost::system::error_code ec;
        beast::get_lowest_layer(conn->ws).socket().close(ec);
    });
}

}  // namespace qelm::test
