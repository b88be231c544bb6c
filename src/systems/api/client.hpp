#pragma once
// The launcher's one client of the Qelm service. Every request, public or authenticated,
// goes through `send_request`: over HTTPS to the API base, or, in mock mode, to the
// in-process mock service after a simulated latency. Both roads end in the same answer
// handling.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "records/api/types/request.hpp"
#include "records/api/types/tokens.hpp"

namespace qelm::api::mock {
struct MockState;
struct MockError;
}  // namespace qelm::api::mock

namespace qelm::api {

struct ClientOptions {
    // A PEM file trusted besides the system store (development mode only, a test facility).
    std::optional<std::filesystem::path> extra_ca_file;
    // The clock for token expiry (a test seam); Unix seconds.
    std::uint64_t (*clock)() = nullptr;
    // The stall limit of every request on the shared HTTP client (the transfer timings').
    std::chrono::seconds stall_limit = http::default_stall_limit;
    // The whole exchange of every service request (the transfer timings').
    std::chrono::seconds request_limit = TransferTimings{}.service_request;
};

class ApiClient {
public:
    // Builds the client in mock mode or not; fails with `internal` "http client: {}".
    static Result<std::shared_ptr<ApiClient>> create(std::shared_ptr<AppHandle> app, std::string base, bool mock,
                                                     ClientOptions options = {});

    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    AppHandle& app() const { return *app_; }
    const std::string& base() const { return base_; }
    const std::string& user_agent() const { return user_agent_; }
    // How long a service request may take, answer body included.
    std::chrono::seconds request_limit() const { return request_limit_; }
    // The shared HTTP client; requests sent on it directly carry only the client-wide
    // settings (default User-Agent, connect time-out, stall limit).
    const http::Client& http() const { return *http_; }

    // The launcher's one mock-mode flag. Whoever else follows the mode (the profile store)
    // reads this same flag through `mock_mode_flag`.
    bool mock_mode() const { return mock_mode_->load(std::memory_order_relaxed); }
    void set_mock_mode(bool on) { mock_mode_->store(on, std::memory_order_relaxed); }
    std::shared_ptr<const std::atomic<bool>> mock_mode_flag() const { return mock_mode_; }

    std::uint64_t now() const;

    // The session slot. Reads copy under the read lock; `put_session` replaces the slot
    // alone (session restore fills it from the entry it has just read; everything else
    // goes through `api::set_session`, which writes the secret store first).
    std::optional<StoredSession> session() const;
    bool has_session() const;
    void put_session(std::optional<StoredSession> session);

    // Held for a whole refresh, so that only one runs at a time.
    std::mutex& refresh_lock() { return refresh_lock_; }

    // Runs `fn` with the mock state under its lock.
    template <class F>
    decltype(auto) with_mock_state(F&& fn) {
        std::lock_guard lock(mock_lock_);
        return std::forward<F>(fn)(*mock_state_);
    }

private:
    ApiClient() = default;

    std::shared_ptr<AppHandle> app_;
    std::string base_;
    std::string user_agent_;
    std::shared_ptr<http::Client> http_;
    mutable std::shared_mutex session_lock_;
    std::optional<StoredSession> session_;
    std::mutex refresh_lock_;
    std::mutex mock_lock_;
    // Built with the client and kept for its whole life, in either mode; only this
    // client's requests reach it.
    std::unique_ptr<mock::MockState> mock_state_;
    std::shared_ptr<std::atomic<bool>> mock_mode_;
    std::uint64_t (*clock_)() = nullptr;
    std::chrono::seconds request_limit_{};
};

// One request; a 2xx answer, else the AppError of the problem answer or the transport
// failure. Never retries.
Result<ApiResponse> send_request(ApiClient& client, const ApiRequest& request);

// Whether a mod's download address is one the mock catalogue published.
bool is_mock_package_url(std::string_view url);
// The package behind such an address, from the mock catalogue; refused outside mock mode.
Result<std::string> fetch_mock_package(const ApiClient& client, std::string_view url);

// The simulated latency of a mock request, by plain prefix of its path (query included).
std::chrono::milliseconds mock_latency(std::string_view path);

// A transport failure of the shared HTTP client as the player sees it.
AppError map_transport_error(const http::Error& error);

// The problem answer the client builds from the mock's refusal.
http::Response problem_from_mock_error(const mock::MockError& error);

// Whether an answer header value is text (tab or bytes 32..=126 only).
bool is_text_header_value(std::string_view value);

}  // namespace qelm::api
