/*
 * Runs the browser sign-in against Microsoft's identity platform and the token exchange it ends
 * in. sign_in binds loopback listeners first, opens the authorize URL with a PKCE challenge and a
 * random state, and then calls wait_for_redirect. wait_for_redirect accepts connections, reads
 * each request head with read_head, lets judge decide on it, answers with a small HTML page, and
 * keeps waiting until a request with the matching state brings a code or an error. Once the
 * listeners are closed, the code, the same redirect URI and the verifier go to request_ms_tokens,
 * which turns the endpoint's error answers into app errors. Cancellation and the deadline travel
 * together in WaitLimits and are checked at least every 100 ms.
 */
#include "systems/microsoft/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/opener.hpp"
#include "platform/text.hpp"
#include "platform/url_encoding.hpp"
#include "platform/whatwg_url.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"

namespace qelm::microsoft::oauth {

namespace {

// The token endpoint's error body, read only when the status is outside 2xx.
struct TokenError {
    std::string error;
    std::string error_description;
    static const json::Reader<TokenError> codec;
};
constexpr auto token_error = json::describe<TokenError>({"TokenError"}, json::def("error", &TokenError::error),
                                                        json::def("error_description", &TokenError::error_description));
constinit const json::Reader<TokenError> TokenError::codec = json::reader<token_error>;

// Every socket failure of the listeners becomes an AppError built from errno, with "the sign-in
// listener" as its subject.
AppError io_error(int err) { return AppError::from_errno(err, "the sign-in listener"); }

}  // namespace

constexpr auto ms_tokens = json::describe<MsTokens>({"MsTokens"}, json::req("access_token", &MsTokens::access_token),
                                                    json::def("refresh_token", &MsTokens::refresh_token),
                                                    json::def("expires_in", &MsTokens::expires_in));
constinit const json::Reader<MsTokens> MsTokens::codec = json::reader<ms_tokens>;

Result<MsTokens> request_ms_tokens(const http::Client& client, std::string_view identity_origin,
                                   const url::FormPairs& pairs, std::chrono::milliseconds timeout) {
    http::Request req;
    req.method = "POST";
    req.url = fmt::format("{}/consumers/oauth2/v2.0/token", identity_origin);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = url::form_encode(pairs);
    req.timeout = timeout;
    auto answer = client.send(req);
    if (!answer) return fail(api::map_transport_error(answer.error()));
    // Any 2xx answer is read as MsTokens. A body that does not read is left to api::read_answer
    // and never reaches the error branch below.
    if (answer->status >= 200 && answer->status <= 299) return api::read_answer<MsTokens>(answer->body);

    TokenError err;
    // An error body that does not read still yields a code: the HTTP status text is used as the
    // error, with no description.
    if (auto parsed = json::read_text<TokenError>(answer->body)) err = std::move(*parsed);
    else err.error = http::status_text(answer->status);
    // These two codes are reported as reauth_required instead of Microsoft's own text.
    if (err.error == "invalid_grant" || err.error == "interaction_required")
        return fail(AppError::reauth_required("your Microsoft account"));
    // Only the description's first line is shown, with a trailing carriage return cut, so "Bad
    // code\r\nTrace ID: 7" becomes "Bad code". An empty first line falls back to the error code.
    std::string_view line = err.error_description;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return fail(AppError::microsoft(line.empty() ? err.error : std::string(line)));
}

// Base64 without padding spends four characters on every three bytes and rounds the rest up. So 64
// bytes give 86 characters and 24 bytes give 32.
std::string random_token(std::size_t n) { return crypto::base64url_encode(crypto::random_bytes(n)); }

// The challenge is the SHA-256 digest of the verifier text, in the same unpadded URL-safe Base64,
// which the authorize URL declares as S256.
std::string pkce_challenge(std::string_view verifier) { return crypto::base64url_encode(crypto::sha256(verifier)); }

// There are three outcomes. An unset, non-UTF-8 or blank value gives port 3160 and "/auth". An
// http URL on localhost with a port gives that port and its path, or "/" when the path is empty.
// Anything else gives port 0 and "/", and port 0 lets bind take any free port; a URL naming http's
// default port 80 has no port after parsing and lands in this last case.
RedirectTarget resolve_redirect(const std::optional<std::string>& raw) {
    if (!raw || !text::is_valid_utf8(*raw) || text::trim(*raw).empty()) return {3160, "/auth"};
    auto url = whatwg::parse(*raw);
    if (url && url->scheme == "http" && url->host == "localhost" && url->port)
        return {*url->port, url->path.empty() ? std::string("/") : url->path};
    return {0, "/"};
}

std::string redirect_uri(std::uint16_t port, std::string_view path) {
    return fmt::format("http://localhost:{}{}", port, path == "/" ? std::string_view() : path);
}

// The pairs are form-encoded in this order. sign_in passes the same redirect string here and later
// to the token exchange.
std::string authorize_url(std::string_view identity_origin, std::string_view client_id, std::string_view redirect,
                          std::string_view challenge, std::string_view state) {
    url::FormPairs q = {{"client_id", std::string(client_id)},
                        {"response_type", "code"},
                        {"redirect_uri", std::string(redirect)},
                        {"response_mode", "query"},
                        {"scope", std::string(scope)},
                        {"code_challenge", std::string(challenge)},
                        {"code_challenge_method", "S256"},
                        {"state", std::string(state)},
                        {"prompt", "select_account"}};
    return fmt::format("{}/consumers/oauth2/v2.0/authorize?{}", identity_origin, url::form_encode(q));
}

// ---- the listeners -------------------------------------------------------------

Result<Listeners> Listeners::bind(std::uint16_t port) {
    // l's destructor closes any socket l holds, so each early failure return below also releases
    // the IPv4 socket. errno is read before that happens.
    Listeners l;
    int one = 1;
    // Non-blocking, so an accept after poll returns EAGAIN instead of stalling when the waiting
    // connection has already gone. Close-on-exec keeps the socket out of processes started later,
    // such as the opener's.
    l.v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.v4_ < 0) return fail(io_error(errno));
    ::setsockopt(l.v4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.v4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(l.v4_, 16) != 0)
        return fail(io_error(errno));
    // With port 0 the kernel picks the port, so the bound port is read back. Both the IPv6
    // listener and the redirect URI use this number.
    socklen_t len = sizeof a4;
    if (::getsockname(l.v4_, reinterpret_cast<sockaddr*>(&a4), &len) != 0) return fail(io_error(errno));
    l.port_ = ntohs(a4.sin_port);

    // IPv6 is optional. Any failure here closes the socket and leaves v6_ at -1, and has_v6 then
    // limits wait_for_redirect to the IPv4 listener.
    int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s6 >= 0) {
        ::setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(l.port_);
        a6.sin6_addr = in6addr_loopback;
        if (::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(s6, 16) == 0) l.v6_ = s6;
        else ::close(s6);
    }
    return l;
}

// The moved-from object keeps -1 in both descriptors, so its destructor closes nothing. Move
// assignment is deleted, so a Listeners never has to drop sockets it already holds.
Listeners::Listeners(Listeners&& o) noexcept
    : v4_(std::exchange(o.v4_, -1)), v6_(std::exchange(o.v6_, -1)), port_(o.port_) {}

Listeners::~Listeners() {
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
}

// ---- pages ---------------------------------------------------------------------

std::string page_response(std::uint16_t status, bool success, std::string_view message) {
    // Two hex alpha digits are appended to the accent in the style, which makes the border and
    // glow translucent shades of it.
    std::string_view accent = success ? "#22C3F0" : "#EF4444";
    std::string body = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Qelm Client</title></head>"
        "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#0A0D14;color:#E6EDF7;"
        "font:16px system-ui,sans-serif\"><div style=\"text-align:center;padding:32px;border-radius:14px;"
        "background:#121722;border:1px solid {0}33;box-shadow:0 0 40px {0}22\"><div style=\"font-size:20px;"
        "font-weight:700;color:{0};margin-bottom:8px\">Qelm Client</div><div>{1}</div></div></body></html>",
        accent, message);
    // Only 200 and 404 have their own reason phrase; every other status is labelled Bad Request.
    std::string_view reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    // Content-Length counts the body's bytes, and Connection: close tells the browser that no
    // further request will come on this socket.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
        status, reason, body.size(), body);
}

void write_page_response(int fd, std::uint16_t status, bool success, std::string_view message) {
    std::string out = page_response(status, success, message);
    std::size_t done = 0;
    // The send side is shut down after the loop even when the page was cut short, so the browser
    // sees the end of the answer.
    while (done < out.size()) {
        // Each chunk waits at most 5 s for room to send; a timeout or a poll error gives up the
        // rest of the page.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        // MSG_NOSIGNAL turns a write to a browser that already hung up into an error instead of
        // SIGPIPE.
        ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// Returns the value as given, empty or not; judge falls back to the error code only when the key
// is absent.
std::optional<std::string> error_description(const std::map<std::string, std::string>& query) {
    auto it = query.find("error_description");
    if (it == query.end()) return std::nullopt;
    return it->second;
}

namespace {

enum class Wait { ready, cancelled, timed_out };

// Cancellation is checked first, so a stop request made after the deadline still reports
// cancelled.
Wait check_limits(const WaitLimits& limits) {
    if (limits.cancel.stop_requested()) return Wait::cancelled;
    if (std::chrono::steady_clock::now() >= limits.deadline) return Wait::timed_out;
    return Wait::ready;
}

// Callers pass only cancelled or timed_out; any value other than cancelled gives the timeout
// message.
AppError limit_error(Wait w) {
    return w == Wait::cancelled ? AppError::cancelled() : AppError::microsoft("sign-in timed out");
}

// One request head: up to the blank line, the end of the stream, a read that waited too
// long, or a little over 16 KiB. None when the connection broke.
std::optional<std::string> read_head(int fd, const WaitLimits& limits, Wait& stopped) {
    std::string head;
    head.reserve(2048);
    char buf[1024];
    for (;;) {
        // The per-read deadline restarts before every recv, so a slow client may take any total
        // time as long as each piece arrives within read_timeout. When it passes, whatever was
        // read, possibly nothing, is returned as the head.
        auto read_deadline = std::chrono::steady_clock::now() + limits.read_timeout;
        for (;;) {
            if ((stopped = check_limits(limits)) != Wait::ready) return std::nullopt;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return head;
            pollfd p{fd, POLLIN, 0};
            // Polls in slices of at most 100 ms, so cancellation and the sign-in deadline are
            // noticed while waiting for data.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return std::nullopt;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // EINTR and EAGAIN go back to polling with a fresh per-read deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return head;
        head.append(buf, static_cast<std::size_t>(n));
        // The size test runs after the append, so a head can grow to 16384 + 1024 = 17408 bytes
        // before reading stops.
        if (head.find("\r\n\r\n") != std::string::npos || head.size() > 16384) return head;
    }
}

// status and message make up the browser page. outcome is the code or error to return, and stays
// empty when the wait goes on.
struct Verdict {
    std::uint16_t status;
    bool success;
    std::string message;
    std::optional<Result<std::string>> outcome;  // set when the wait ends
};

Verdict judge(std::string_view raw_head, std::string_view path, std::string_view state) {
    std::string head = text::decode_lossy(raw_head);
    std::string_view first = head;
    first = first.substr(0, first.find('\n'));
    auto pieces = text::split_whitespace(first);
    // A first line with fewer than two words, such as an empty head from a timed-out read, is
    // treated as a request for "/".
    std::string target = pieces.size() >= 2 ? std::string(pieces[1]) : std::string("/");
    auto url = whatwg::parse("http://localhost" + target);
    if (!url) return {400, false, "Bad request", std::nullopt};
    // A request for any other path is answered 404 and the wait continues.
    if (url->path != path) return {404, false, "Not found", std::nullopt};
    auto query = url::parse_query(url->query.value_or(""));
    auto st = query.find("state");
    // The state is checked before error and code, so neither ends the sign-in unless it carries
    // this sign-in's state.
    if (st == query.end() || st->second != state)
        return {400, false, "This sign-in link is not valid. Return to Qelm Client and try again.", std::nullopt};
    if (auto err = query.find("error"); err != query.end()) {
        std::string text = error_description(query).value_or(err->second);
        Result<std::string> outcome =
            err->second == "access_denied" ? fail(AppError::cancelled()) : fail(AppError::microsoft(text));
        return {200, false, "Sign-in was cancelled or failed. You can close this tab.", std::move(outcome)};
    }
    if (auto code = query.find("code"); code != query.end())
        return {200, true, "Signed in. You can close this tab and return to Qelm Client.",
                Result<std::string>(code->second)};
    // A matching state with neither an error nor a code is answered 400 and the wait continues.
    return {400, false, "Bad request", std::nullopt};
}

}  // namespace

Result<std::string> wait_for_redirect(const Listeners& listeners, std::string_view path, std::string_view state,
                                      const WaitLimits& limits) {
    for (;;) {
        if (auto w = check_limits(limits); w != Wait::ready) return fail(limit_error(w));
        // Without IPv6, fds[1] holds -1, but count limits poll to the first entry.
        pollfd fds[2] = {{listeners.v4(), POLLIN, 0}, {listeners.v6(), POLLIN, 0}};
        nfds_t count = listeners.has_v6() ? 2 : 1;
        int r = ::poll(fds, count, 100);
        // Timeouts and poll errors alike go back to the limit check, which bounds the loop by the
        // deadline.
        if (r <= 0) continue;
        // Take the listeners in a random order so that neither starves the other.
        std::size_t start = count == 2 ? (crypto::random_bytes(1)[0] & 1U) : 0;
        for (std::size_t k = 0; k < count; ++k) {
            const pollfd& p = fds[(start + k) % count];
            if ((p.revents & POLLIN) == 0) continue;
            // Accepted sockets are non-blocking; read_head and write_page_response wait on them
            // with poll.
            int conn = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // A stray that went away before we took it, or a passing shortage of descriptors:
            // pause briefly and keep waiting.
            if (conn < 0) {
                if (errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            Wait stopped = Wait::ready;
            // While this connection is read, connections on either listener wait in the backlog.
            auto head = read_head(conn, limits, stopped);
            if (!head) {
                ::close(conn);
                // A read stopped by cancellation or the deadline ends the whole wait with that
                // limit's error.
                if (stopped != Wait::ready) return fail(limit_error(stopped));
                continue;  // one broken connection does not end the sign-in
            }
            // Every judged request gets its page before its socket closes. Only a verdict with an
            // outcome ends the wait.
            Verdict v = judge(*head, path, state);
            write_page_response(conn, v.status, v.success, v.message);
            ::close(conn);
            if (v.outcome) return std::move(*v.outcome);
        }
    }
}

// ---- the sign-in -----------------------------------------------------------------

Result<MsTokens> sign_in(AppState& st, const std::string& client_id, std::stop_token cancel,
                         const SignInOptions& options) {
    // 64 random bytes give an 86-character verifier, and 24 bytes give a 32-character state.
    std::string verifier = random_token(64);
    std::string challenge = pkce_challenge(verifier);
    std::string state = random_token(24);

    RedirectTarget target = resolve_redirect(st.config.ms_redirect);
    std::string redirect;
    std::string code;
    {
        // The listeners are bound before the browser opens, so the redirect cannot reach a port
        // nobody listens on. A bind failure ends the sign-in before any page opens.
        auto listeners = TRY(Listeners::bind(target.port));
        // Uses the port actually bound, which differs from target.port when that is 0.
        redirect = redirect_uri(listeners.port(), target.path);
        const std::string& identity = st.config.endpoints.identity;
        if (auto opened = opener::open(authorize_url(identity, client_id, redirect, challenge, state)); !opened)
            return fail(AppError::microsoft(fmt::format("could not open the browser: {}", opened.error().text())));
        st.emit("ms://status", json::Value("browser"));
        // The deadline counts from this point, after binding and opening the browser.
        WaitLimits limits{std::move(cancel), std::chrono::steady_clock::now() + options.timeout};
        code = TRY(wait_for_redirect(listeners, target.path, state, limits));
    }  // the listeners close here, before the exchange
    st.emit("ms://status", json::Value("exchanging"));
    // The exchange sends the same redirect string as the authorize URL, together with the verifier
    // whose challenge went there.
    url::FormPairs pairs = {{"client_id", client_id},
                            {"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect},
                            {"code_verifier", verifier},
                            {"scope", std::string(scope)}};
    // No timeout is passed, so request_ms_tokens uses its default of 30 s.
    return request_ms_tokens(st.api->http(), st.config.endpoints.identity, pairs);
}

}  // namespace qelm::microsoft::oauth
