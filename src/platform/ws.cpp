// The only translation unit that includes Beast: it costs minutes to compile, so nothing
// else may see it.
#include "platform/ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/trust_anchor.hpp"
#include "platform/whatwg_url.hpp"

namespace qelm::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
// No compression is ever offered, so none is built in.
using PlainWs = websocket::stream<beast::tcp_stream, false>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

// The library's standard client limit on the connect and the TLS handshake; the WebSocket
// handshake has its own from `timeout::suggested`.
constexpr auto open_limit = std::chrono::seconds(30);

struct Target {
    bool tls = false;
    std::string host;  // for resolving, SNI and the certificate check (no brackets)
    std::string port;
    std::string host_header;
    std::string path;  // path and query
};

std::expected<Target, OpenError> target_of(const std::string& url) {
    std::string why;
    auto u = whatwg::parse(url, &why);
    auto bad = [](std::string m) { return std::unexpected(OpenError{OpenError::Kind::address, 0, std::move(m)}); };
    if (!u) return bad("not a WebSocket address: " + why);
    if (u->scheme != "ws" && u->scheme != "wss") return bad("not a WebSocket address");
    if (u->host.empty()) return bad("no host in the WebSocket address");
    Target t;
    t.tls = u->scheme == "wss";
    t.host = u->host;
    if (t.host.starts_with('[')) t.host = t.host.substr(1, t.host.size() - 2);
    t.port = std::to_string(u->port.value_or(t.tls ? 443 : 80));
    t.host_header = u->host + (u->port ? ":" + t.port : "");
    t.path = u->path.empty() ? "/" : u->path;
    if (u->query) t.path += "?" + *u->query;
    return t;
}

bool is_header_text(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the request's Sec-WebSocket-Protocol headers (comma-separated lists) name `chosen`;
// subprotocol names compare exactly.
bool offered_protocol(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view chosen) {
    for (const auto& [name, value] : headers) {
        if (!boost::beast::iequals(name, "Sec-WebSocket-Protocol")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            auto comma = list.find(',');
            if (!chosen.empty() && trim(list.substr(0, comma)) == chosen) return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace

struct Connection::Impl {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
    tcp::resolver resolver{ioc};
    ssl::context tls{ssl::context::tls_client};

    std::optional<PlainWs> plain;
    std::optional<SecureWs> secure;

    OpenOptions options;
    std::mutex m;  // guards `frames`
    std::deque<Frame> frames;

    // Kept on the connection's thread: the watchdog ends a connection whose peer fell silent
    // or whose closing handshake does not finish.
    asio::steady_timer watchdog{ioc};
    Clock::time_point last_heard;
    std::optional<Clock::time_point> closing_since;
    bool peer_closed = false;  // the peer's Close frame was read
    bool reader_done = false;
    std::string end_reason;  // set when the watchdog ended the connection
    std::promise<void> reader_end;
    std::shared_future<void> reader_ended = reader_end.get_future().share();

    Impl() {
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl() {
        // The socket is closed on its own thread; then the thread stops at once, since the
        // stream's own handshake timer may still run for its whole time. What is left pending
        // is dropped with the context.
        std::promise<void> closed;
        asio::post(ioc, [this, &closed] {
            resolver.cancel();
            close_socket();
            closed.set_value();
        });
        closed.get_future().wait();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    // On the connection's thread: every pending operation then ends with an error.
    void close_socket() {
        boost::system::error_code ec;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ec);
    }

    void push(Frame f) {
        {
            std::lock_guard lock(m);
            frames.push_back(std::move(f));
        }
        if (options.on_frame) options.on_frame();
    }

    // Waits for a job run on the connection's thread; false when the owner cancels first.
    template <class F>
    bool settle(const F& f) {
        while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (options.stop.stop_requested()) return false;
        return true;
    }
    template <class T>
    std::optional<T> wait(std::future<T>& f) {
        if (!settle(f)) return std::nullopt;
        return f.get();
    }

    std::expected<void, std::string> trust() {
        tls.set_verify_mode(ssl::verify_peer);
        boost::system::error_code ec;
        tls.set_default_verify_paths(ec);
        if (ec) return std::unexpected("cannot load the system trust store");
        if (!options.extra_ca_file) return {};
        auto anchors = qelm::tls::read_trust_anchors(*options.extra_ca_file);
        if (!anchors) return std::unexpected(std::move(anchors.error()));
        qelm::tls::add_trust_anchors(tls.native_handle(), *anchors);
        return {};
    }

    template <class Ws>
    awaitable<std::optional<OpenError>> open(Ws& ws, const Target& t) {
        auto results = co_await resolver.async_resolve(t.host, t.port, use_awaitable);
        auto& lowest = beast::get_lowest_layer(ws);
        lowest.expires_after(open_limit);
        co_await lowest.async_connect(results, use_awaitable);
        // Small frames go out at once instead of waiting for the previous one's acknowledgement.
        boost::system::error_code nodelay;
        lowest.socket().set_option(tcp::no_delay(true), nodelay);
        if constexpr (std::is_same_v<Ws, SecureWs>) {
            // SNI carries names only; the certificate check takes names and addresses.
            if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
                co_return OpenError{OpenError::Kind::failed, 0, "cannot set the TLS server name"};
            ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
            lowest.expires_after(open_limit);
            co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        }
        lowest.expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.read_message_max(max_message_size);
        ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            // Ours replace the library's own, and a name given twice goes out twice: the answer
            // is checked against every one offered.
            for (const auto& [name, value] : headers) req.erase(name);
            for (const auto& [name, value] : headers) req.insert(name, value);
        }));
        websocket::response_type answer;
        auto [ec] = co_await ws.async_handshake(answer, t.host_header, t.path, asio::as_tuple(use_awaitable));
        if (ec == websocket::error::upgrade_declined)
            co_return OpenError{OpenError::Kind::refused, static_cast<std::uint16_t>(answer.result_int()),
                                "the server refused the WebSocket upgrade"};
        if (ec) co_return OpenError{OpenError::Kind::failed, 0, ec.message()};
        // Nothing was offered, so an answer that names an extension is not one to speak with.
        if (answer.count(beast::http::field::sec_websocket_extensions))
            co_return OpenError{OpenError::Kind::failed, 0, "the server chose a WebSocket extension never offered"};
        // Likewise a subprotocol: only one the request named may be chosen.
        if (auto chosen = answer.find(beast::http::field::sec_websocket_protocol); chosen != answer.end()) {
            if (answer.count(beast::http::field::sec_websocket_protocol) != 1 ||
                !offered_protocol(options.headers, trim({chosen->value().data(), chosen->value().size()})))
                co_return OpenError{OpenError::Kind::failed, 0,
                                    "the server chose a WebSocket subprotocol never offered"};
        }
        co_return std::nullopt;
    }

    // Ends the connection once the peer was silent for the silence limit, or once a closing
    // handshake (the peer's Close, or a protocol failure answered with one) has run for the
    // close limit; it looks for a close beginning a few times per close limit.
    template <class Ws>
    void watch(Ws& ws) {
        if (reader_done) return;
        const auto now = Clock::now();
        if (!ws.is_open() && !closing_since) closing_since = now;
        if (closing_since && now - *closing_since >= options.close_limit)
            return end("the closing handshake did not finish");
        if (options.silence_limit && now - last_heard >= *options.silence_limit)
            return end("nothing heard from the server");
        auto next = closing_since ? *closing_since + options.close_limit
                                  : now + std::max(options.close_limit / 4, std::chrono::milliseconds(1));
        if (options.silence_limit) next = std::min(next, last_heard + *options.silence_limit);
        watchdog.expires_at(next);
        watchdog.async_wait([this, &ws](boost::system::error_code ec) {
            if (!ec) watch(ws);
        });
    }

    void end(std::string why) {
        end_reason = std::move(why);
        close_socket();
    }

    template <class Ws>
    awaitable<void> read_loop(Ws& ws) {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            last_heard = Clock::now();
            if (kind == websocket::frame_type::ping) push({Frame::Kind::ping, std::string(payload), std::nullopt});
            else if (kind == websocket::frame_type::pong) push({Frame::Kind::pong, std::string(payload), std::nullopt});
            else {
                peer_closed = true;
                if (!closing_since) closing_since = last_heard;
            }
        });
        last_heard = Clock::now();
        watch(ws);
        for (;;) {
            // Read straight into the text handed over, which the owner frees when done with it.
            std::string message;
            auto buffer = asio::dynamic_buffer(message);
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
            // The peer's Close counts as such even when the closing handshake had to be cut short.
            if (ec == websocket::error::closed || (ec && peer_closed)) {
                Frame f{Frame::Kind::close, {}, std::nullopt};
                if (ws.reason().code != websocket::close_code::none) f.close_code = ws.reason().code;
                push(std::move(f));
                break;
            }
            if (ec) {
                push({Frame::Kind::ended, end_reason.empty() ? ec.message() : end_reason, std::nullopt});
                break;
            }
            last_heard = Clock::now();
            push({ws.got_text() ? Frame::Kind::text : Frame::Kind::binary, std::move(message), std::nullopt});
        }
        reader_done = true;
        watchdog.cancel();
        reader_end.set_value();
    }

    template <class Ws>
    std::expected<void, OpenError> start(Ws& ws, const Target& t) {
        // Shared: when the owner gives up waiting, the step still ends (on the destructor's
        // close) and sets it.
        auto done = std::make_shared<std::promise<std::optional<OpenError>>>();
        auto result = done->get_future();
        asio::co_spawn(ioc, open(ws, t), [done](std::exception_ptr e, std::optional<OpenError> r) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& x) {
                    r = OpenError{OpenError::Kind::failed, 0, x.code().message()};
                } catch (const std::exception& x) {
                    r = OpenError{OpenError::Kind::failed, 0, x.what()};
                }
            }
            done->set_value(std::move(r));
        });
        auto r = wait(result);
        if (!r) return std::unexpected(OpenError{OpenError::Kind::cancelled, 0, "cancelled"});
        if (*r) return std::unexpected(std::move(**r));
        asio::co_spawn(ioc, read_loop(ws), asio::detached);
        return {};
    }

    template <class Ws>
    bool write(Ws& ws, std::string text) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        asio::post(ioc, [this, &ws, done, text = std::move(text)]() mutable {
            auto owned = std::make_shared<std::string>(std::move(text));
            ws.text(true);
            ws.async_write(asio::buffer(*owned), [this, owned, done](boost::system::error_code ec, std::size_t) {
                // A connection that cannot be written to is over: the reader ends with it.
                if (ec) close_socket();
                done->set_value(!ec);
            });
        });
        bool written = wait(result).value_or(false);
        if (!written) settle(reader_ended);
        return written;
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, OpenError> Connection::open(OpenOptions options) {
    auto target = target_of(options.url);
    if (!target) return std::unexpected(target.error());
    for (const auto& [name, value] : options.headers)
        if (!is_header_text(name) || !is_header_text(value))
            return std::unexpected(OpenError{OpenError::Kind::address, 0, "a handshake header is not text"});

    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    std::expected<void, OpenError> opened;
    if (target->tls) {
        if (auto t = impl->trust(); !t) return std::unexpected(OpenError{OpenError::Kind::failed, 0, t.error()});
        impl->secure.emplace(impl->ioc, impl->tls);
        opened = impl->start(*impl->secure, *target);
    } else {
        impl->plain.emplace(impl->ioc);
        opened = impl->start(*impl->plain, *target);
    }
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::optional<Frame> Connection::take() {
    std::lock_guard lock(impl_->m);
    if (impl_->frames.empty()) return std::nullopt;
    Frame f = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return f;
}

bool Connection::send_text(std::string text) {
    if (impl_->secure) return impl_->write(*impl_->secure, std::move(text));
    return impl_->write(*impl_->plain, std::move(text));
}

}  // namespace qelm::ws
