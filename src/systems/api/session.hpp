#pragma once
// The signed-in session and the authenticated road to the service: the access token
// (refreshed 30 s before it runs out, one refresh at a time), one repeat after a refused
// token, and sign-out when the service refuses the refresh itself.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/api/types/account.hpp"
#include "systems/api/client.hpp"

namespace qelm::api {

// The secret-store entry of the session in each mode.
std::string_view session_entry_name(bool mock);

// The access token to use now; `unauthorized` without a session.
Result<std::string> access_token(ApiClient& client);
// Refreshes the session unless another task already replaced `held_access_token`.
Status refresh_session(ApiClient& client, std::string_view held_access_token);
// The session a token answer describes; `now` in Unix seconds.
Result<StoredSession> session_from_tokens(const TokenResp& tokens, std::uint64_t now);
Result<StoredSession> session_from_tokens(const TokenResp& tokens);
// Keeps (or clears) the session in the secret store, then in the slot.
Status set_session(ApiClient& client, std::optional<StoredSession> session);
// "auth://signed-out" with no payload; a failure to emit is ignored.
void emit_signed_out(ApiClient& client);

// One authenticated request: at most one refresh and one repeat.
Result<ApiResponse> send_authed(ApiClient& client, std::string method, std::string path, Headers headers = {},
                                RequestBody body = {});
// The answer as a JSON value (objects sorted by key); empty or 204 gives null.
Result<json::Value> request_value(ApiClient& client, std::string method, std::string path,
                                  std::optional<json::Value> body = std::nullopt);
// The answer read as the account record.
Result<types::Me> request_me(ApiClient& client, std::string method, std::string path,
                             std::optional<json::Value> body = std::nullopt);

// The text as one path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX.
std::string encode_path_segment(std::string_view text);

// ---- typed wrappers ----------------------------------------------------------

// Without a bearer token and without any refresh.
template <class T>
Result<T> request_public(ApiClient& client, ApiRequest request) {
    request.bearer.reset();
    auto response = TRY(send_request(client, request));
    return decode_answer<T>(response);
}
template <class T>
Result<T> request_public(ApiClient& client, std::string method, std::string path, RequestBody body = {}) {
    return request_public<T>(client, ApiRequest{std::move(method), std::move(path), {}, std::nullopt, std::move(body)});
}

// Through `send_authed`.
template <class T>
Result<T> request_authed(ApiClient& client, std::string method, std::string path, Headers headers = {},
                         RequestBody body = {}) {
    auto response = TRY(send_authed(client, std::move(method), std::move(path), std::move(headers), std::move(body)));
    return decode_answer<T>(response);
}

// Through `send_authed`, with an optional JSON body.
template <class T>
Result<T> request_json(ApiClient& client, std::string method, std::string path,
                       std::optional<json::Value> body = std::nullopt) {
    return request_authed<T>(client, std::move(method), std::move(path), {},
                             body ? RequestBody::Json(std::move(*body)) : RequestBody::None());
}

}  // namespace qelm::api
