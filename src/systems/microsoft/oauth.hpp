#pragma once
// Microsoft's identity platform: the token endpoint, and the browser sign-in with PKCE
// whose redirect comes back to a small listener on the loopback interface.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/url_encoding.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::microsoft::oauth {

inline constexpr std::string_view scope = "XboxLive.signin offline_access";

struct MsTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    static const json::Reader<MsTokens> codec;
};

// One POST to "{identity}/consumers/oauth2/v2.0/token" with the pairs in order.
Result<MsTokens> request_ms_tokens(const http::Client& client, std::string_view identity_origin,
                                   const url::FormPairs& pairs,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// n random bytes as URL-safe Base64 without padding.
std::string random_token(std::size_t n);
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// Where the listener waits: QELM_MS_REDIRECT's raw value (none when unset).
struct RedirectTarget {
    std::uint16_t port = 0;
    std::string path;
};
RedirectTarget resolve_redirect(const std::optional<std::string>& raw);
std::string redirect_uri(std::uint16_t port, std::string_view path);
std::string authorize_url(std::string_view identity_origin, std::string_view client_id, std::string_view redirect,
                          std::string_view challenge, std::string_view state);

// The loopback listeners of one sign-in; closed when destroyed.
class Listeners {
public:
    // Binds 127.0.0.1:port (with address reuse) and, best effort, [::1] on the port bound.
    static Result<Listeners> bind(std::uint16_t port);
    Listeners(Listeners&& o) noexcept;
    Listeners& operator=(Listeners&&) = delete;
    ~Listeners();
    std::uint16_t port() const { return port_; }
    bool has_v6() const { return v6_ >= 0; }
    int v4() const { return v4_; }
    int v6() const { return v6_; }

private:
    Listeners() = default;
    int v4_ = -1;
    int v6_ = -1;
    std::uint16_t port_ = 0;
};

struct WaitLimits {
    std::stop_token cancel;  // stopped: `cancelled`
    std::chrono::steady_clock::time_point deadline;  // passed: "sign-in timed out"
    std::chrono::milliseconds read_timeout{5000};  // per read of a request head
};

// Serves the redirect: answers strays and keeps waiting until a request with the right
// state brings a code (answered) or an error. A connection that breaks is dropped.
Result<std::string> wait_for_redirect(const Listeners& listeners, std::string_view path, std::string_view state,
                                      const WaitLimits& limits);

std::optional<std::string> error_description(const std::map<std::string, std::string>& query);

// Writes one whole page answer, then shuts the sending side down; failures are ignored.
void write_page_response(int fd, std::uint16_t status, bool success, std::string_view message);
std::string page_response(std::uint16_t status, bool success, std::string_view message);

// What a sign-in may be told from outside (tests shorten the limit).
struct SignInOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
};

// The browser part of the sign-in: listen, open the authorize page, wait, exchange.
Result<MsTokens> sign_in(AppState& st, const std::string& client_id, std::stop_token cancel,
                         const SignInOptions& options = {});

}  // namespace qelm::microsoft::oauth
