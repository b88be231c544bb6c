/*
 * Sends each service request either over HTTP or to an in-process mock, choosing by a single read
 * of the client's mock-mode flag, and turns both into the same ApiResponse or AppError. send_real
 * builds the HTTP request from the base address, limits, default headers and body; send_mock waits
 * a per-path latency, then runs the mock handler through with_mock_state and shapes its reply as
 * an http::Response. A mock error is first rendered as a problem+json response, so finish maps it
 * exactly like a real error status. The stored session sits behind a shared lock, so readers copy
 * it concurrently and put_session replaces it exclusively.
 */
#include "systems/api/client.hpp"

#include <fmt/format.h>
#include <thread>

#include "core/build_config.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/api/problem.hpp"

namespace qelm::api {
namespace {

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

// Status, text headers and body of any answer, real or mock.
Result<ApiResponse> finish(http::Response raw, bool bearer) {
    Headers text_headers;
    text_headers.reserve(raw.headers.size());
    // A header whose value holds control or non-ASCII bytes is dropped; names are lower-cased, so
    // "Retry-After" is kept as "retry-after" for lookups by lower-case name.
    for (auto& [name, value] : raw.headers)
        if (is_text_header_value(value)) text_headers.emplace_back(text::ascii_lower(name), std::move(value));
    // Any status from 200 to 299 counts as success; every other status becomes an error through
    // map_problem, which is told whether a bearer token was sent.
    if (raw.status >= 200 && raw.status <= 299)
        return ApiResponse{raw.status, std::move(text_headers), std::move(raw.body)};
    return fail(map_problem(raw.status, text_headers, raw.body, bearer));
}

Result<http::Response> send_real(const ApiClient& client, const ApiRequest& req) {
    http::Request h;
    h.method = req.method;
    // Concatenated as-is with no separator added, so the path must bring its own leading slash.
    h.url = client.base() + req.path;
    h.timeout = client.request_limit();
    h.max_body_bytes = req.max_body_bytes;
    h.headers.emplace_back("Accept", "application/json");
    h.headers.emplace_back("User-Agent", client.user_agent());
    // Caller headers are appended after the defaults; nothing is deduplicated except the JSON
    // Content-Type check.
    for (const auto& pair : req.headers) h.headers.push_back(pair);
    if (req.bearer) h.headers.emplace_back("Authorization", "Bearer " + *req.bearer);
    // A JSON body is written with sorted keys and gets a Content-Type only if the caller gave
    // none; a byte body always gets application/octet-stream; any other body sends none.
    if (const json::Value* doc = req.body.as_json()) {
        if (!has_header(req.headers, "content-type")) h.headers.emplace_back("Content-Type", "application/json");
        h.body = json::write_sorted(*doc);
    } else if (const std::string* bytes = req.body.as_bytes()) {
        h.headers.emplace_back("Content-Type", "application/octet-stream");
        h.body = *bytes;
    }
    auto answer = client.http().send(h);
    if (!answer) return fail(map_transport_error(answer.error()));
    return std::move(*answer);
}

Result<http::Response> send_mock(ApiClient& client, const ApiRequest& req) {
    // The latency is waited without any lock; the pool grows, so other commands go on.
    std::this_thread::sleep_for(mock_latency(req.path));
    return client.with_mock_state([&](mock::MockState& state) -> Result<http::Response> {
        mock::MockOutcome outcome;
        // An exception from the mock handler becomes an internal error instead of leaving the
        // call.
        try {
            outcome = mock::handle_request(state, req.method, req.path, req.body, req.headers, req.bearer);
        } catch (const std::exception& e) {
            return fail(AppError::internal(fmt::format("mock service failed: {}", e.what())));
        }
        if (!outcome) return problem_from_mock_error(outcome.error());
        mock::MockReply& reply = *outcome;
        switch (reply.form) {
            // A JSON reply carries its own status but no headers, while a byte reply always
            // answers 200 with the reply's headers.
            case mock::MockReply::Form::Json: return http::Response{reply.status, {}, json::write_sorted(reply.value)};
            case mock::MockReply::Form::Bytes:
                return http::Response{200, std::move(reply.headers), std::move(reply.bytes)};
            case mock::MockReply::Form::JsonWithHeaders:
                return http::Response{reply.status, std::move(reply.headers), json::write_sorted(reply.value)};
            case mock::MockReply::Form::NoContent: break;
        }
        // Reached by NoContent and by any form value not listed above: an empty 204.
        return http::Response{204, {}, {}};
    });
}

}  // namespace

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::shared_ptr<AppHandle> app, std::string base, bool mock,
                                                     ClientOptions options) {
    http::Options ho;
    ho.connect_timeout = std::chrono::seconds(10);
    ho.user_agent = fmt::format("QelmLauncher/{}", build::version);
    // Plain HTTP only for a base that asks for it in exactly these lower-case letters.
    ho.https_only = !std::string_view(base).starts_with("http://");
    ho.extra_ca_file = std::move(options.extra_ca_file);
    ho.stall_limit = options.stall_limit;
    auto http = http::Client::create(std::move(ho));
    if (!http) return fail(AppError::internal(fmt::format("http client: {}", http.error())));

    std::shared_ptr<ApiClient> c(new ApiClient());
    c->app_ = std::move(app);
    c->base_ = std::move(base);
    c->user_agent_ = fmt::format("Qelm Launcher {} / {}", build::version, "linux");
    c->http_ = std::move(*http);
    // The mock state is made even when the client starts outside mock mode, so a later switch of
    // the shared flag finds it ready.
    c->mock_state_ = std::make_unique<mock::MockState>(mock::MockState::create());
    c->mock_mode_ = std::make_shared<std::atomic<bool>>(mock);
    c->clock_ = options.clock;
    c->request_limit_ = options.request_limit;
    return c;
}

ApiClient::~ApiClient() = default;

// With no injected clock, fsutil's Unix time is used.
std::uint64_t ApiClient::now() const { return clock_ ? clock_() : fsutil::now_unix(); }

std::optional<StoredSession> ApiClient::session() const {
    std::shared_lock lock(session_lock_);
    return session_;
}

bool ApiClient::has_session() const {
    std::shared_lock lock(session_lock_);
    return session_.has_value();
}

// Passing nullopt clears the session.
void ApiClient::put_session(std::optional<StoredSession> session) {
    std::unique_lock lock(session_lock_);
    session_ = std::move(session);
}

Result<ApiResponse> send_request(ApiClient& client, const ApiRequest& request) {
    // Read once: a request finishes on the road it started on.
    const bool mock = client.mock_mode();
    auto raw = mock ? send_mock(client, request) : send_real(client, request);
    if (!raw) return fail(std::move(raw.error()));
    return finish(std::move(*raw), request.bearer.has_value());
}

bool is_mock_package_url(std::string_view url) { return url.starts_with(mock::package_url_prefix); }

Result<std::string> fetch_mock_package(const ApiClient& client, std::string_view url) {
    // The mode is read now: a package never comes from the mock outside mock mode.
    if (!client.mock_mode()) return fail(AppError::integrity("mock package outside mock mode"));
    return mock::package_at(url);
}

std::chrono::milliseconds mock_latency(std::string_view path) {
    using std::chrono::milliseconds;
    // Prefix matches, so "/auth/login?x" waits 450 ms and "/newsletter" falls under "/news" at 320
    // ms; every other path waits 140 ms.
    if (path.starts_with("/auth/login") || path.starts_with("/auth/register")) return milliseconds(450);
    if (path.starts_with("/news") || path.starts_with("/mods") || path.starts_with("/cosmetics"))
        return milliseconds(320);
    return milliseconds(140);
}

AppError map_transport_error(const http::Error& error) {
    switch (error.kind) {
        case http::Error::Kind::decode:
        // A body that will not decode or exceeds its size limit counts as an unexpected answer
        // rather than a network failure.
        case http::Error::Kind::too_large: return unexpected_answer(error.message);
        case http::Error::Kind::timeout: return AppError::network("timed out");
        case http::Error::Kind::connect: return AppError::network("connection failed");
        case http::Error::Kind::cancelled: return AppError::cancelled();
        case http::Error::Kind::other: break;
    }
    // Reached by the other kind and by any kind not listed, keeping the transport's own message.
    return AppError::network(error.message);
}

http::Response problem_from_mock_error(const mock::MockError& error) {
    json::Value doc = json::Value::object();
    doc["type"] = "about:blank";
    doc["title"] = problem_title(error.status);
    doc["status"] = error.status;
    doc["code"] = error.code;
    if (error.detail) doc["detail"] = *error.detail;
    // Extra keys are copied last, so one named like "title" or "status" overwrites the field set
    // above.
    if (error.extra.is_object())
        for (const auto& [key, value] : error.extra.items()) doc[key] = value;

    http::Response out;
    out.status = error.status;
    out.headers.emplace_back("content-type", "application/problem+json");
    if (error.retry_after) out.headers.emplace_back("retry-after", std::to_string(*error.retry_after));
    // A 401 carries a Bearer challenge, matching what a real service answer would include.
    if (error.status == 401) out.headers.emplace_back("www-authenticate", "Bearer");
    out.body = json::write_sorted(doc);
    return out;
}

bool is_text_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

}  // namespace qelm::api
