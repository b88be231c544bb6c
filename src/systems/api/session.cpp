/*
 * Keeps the signed-in session in the secret store and in the client's slot, and sends
 * authenticated requests through it. send_authed gets a token from access_token, which refreshes
 * ahead of expiry. On an unauthorized answer it refreshes once and repeats once. refresh_session
 * runs under the client's refresh lock and compares the token it was given, to spot a refresh
 * another caller already made. A refused refresh clears the stored session and emits the
 * signed-out event.
 */
#include "systems/api/session.hpp"

#include "records/fsutil/fsutil.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::api {
namespace {

// A refusal of the refresh itself that ends the session.
bool refresh_refused(const AppError& e) {
    if (e.kind() == AppError::Kind::unauthorized) return true;
    // Other failures, such as network errors or other statuses, leave the session in place so a
    // later call can try again.
    return e.kind() == AppError::Kind::api && (e.status() == 400 || e.status() == 401 || e.status() == 403);
}

RequestBody body_of(std::optional<json::Value> body) {
    return body ? RequestBody::Json(std::move(*body)) : RequestBody::None();
}

}  // namespace

std::string_view session_entry_name(bool mock) { return mock ? "qelm-session-mock" : "qelm-session"; }

Result<std::string> access_token(ApiClient& client) {
    auto session = client.session();
    if (!session) return fail(AppError::unauthorized());
    // An expiry of 0 means none is known. Otherwise a refresh starts 30 seconds early: with
    // expires_at 1030, a now of 1000 already refreshes.
    if (session->expires_at != 0 && client.now() + 30 >= session->expires_at) {
        // Passes the token it saw, so a refresh made meanwhile by another caller is not repeated.
        TRY(refresh_session(client, session->access_token));
        auto fresh = client.session();
        if (!fresh) return fail(AppError::unauthorized());
        return fresh->access_token;
    }
    return session->access_token;
}

Status refresh_session(ApiClient& client, std::string_view held_access_token) {
    std::lock_guard single_flight(client.refresh_lock());
    auto session = client.session();
    if (!session) return fail(AppError::unauthorized());
    if (session->access_token != held_access_token) return {};  // someone else refreshed meanwhile

    json::Value body = json::Value::object();
    body["refresh_token"] = session->refresh_token;
    // Sent through send_request without a bearer, so the refresh never triggers another refresh.
    auto answer = send_request(client, ApiRequest{"POST", "/auth/refresh", {}, std::nullopt, RequestBody::Json(body)});
    if (!answer) {
        if (!refresh_refused(answer.error())) return fail(std::move(answer.error()));
        (void)set_session(client, std::nullopt);
        emit_signed_out(client);
        return fail(AppError::unauthorized());
    }
    auto tokens = TRY(decode_answer<TokenResp>(*answer));
    auto fresh = TRY(session_from_tokens(tokens, client.now()));
    return set_session(client, std::move(fresh));
}

Result<StoredSession> session_from_tokens(const TokenResp& tokens, std::uint64_t now) {
    if (!tokens.access_token || !tokens.refresh_token)
        return fail(AppError::internal("the server returned no session tokens"));
    // For example, now 1000 and expires_in 3600 give 4600. An expires_in of zero or less stores 0,
    // so such a session is never refreshed ahead.
    std::uint64_t expires_at = tokens.expires_in > 0 ? now + static_cast<std::uint64_t>(tokens.expires_in) : 0;
    return StoredSession{*tokens.access_token, *tokens.refresh_token, expires_at};
}

Result<StoredSession> session_from_tokens(const TokenResp& tokens) {
    return session_from_tokens(tokens, fsutil::now_unix());
}

Status set_session(ApiClient& client, std::optional<StoredSession> session) {
    const std::string_view name = session_entry_name(client.mock_mode());
    // The store is written before the slot, so a failed write returns with the slot unchanged.
    if (session) TRY(write_secret(name, session->serialize()));
    else TRY(delete_secret(name));
    client.put_session(std::move(session));
    return {};
}

void emit_signed_out(ApiClient& client) {
    try {
        client.app().emit("auth://signed-out", nullptr);
    } catch (...) {
        // Nobody to tell; the session is cleared all the same.
    }
}

Result<ApiResponse> send_authed(ApiClient& client, std::string method, std::string path, Headers headers,
                                RequestBody body) {
    std::string token = TRY(access_token(client));
    ApiRequest request{std::move(method), std::move(path), std::move(headers), token, std::move(body)};
    auto answer = send_request(client, request);
    if (answer || answer.error().kind() != AppError::Kind::unauthorized) return answer;
    // Refreshes against the token that was just refused.
    TRY(refresh_session(client, token));
    request.bearer = TRY(access_token(client));
    // A second failure is returned as it is, with no further refresh.
    return send_request(client, request);
}

Result<json::Value> request_value(ApiClient& client, std::string method, std::string path,
                                  std::optional<json::Value> body) {
    auto answer = TRY(send_authed(client, std::move(method), std::move(path), {}, body_of(std::move(body))));
    // A 204 or an empty body has nothing to parse.
    if (answer.status == 204 || answer.body.empty()) return json::Value(nullptr);
    auto value = TRY(read_answer<json::Value>(answer.body));
    return json::sorted(std::move(value));
}

Result<types::Me> request_me(ApiClient& client, std::string method, std::string path,
                             std::optional<json::Value> body) {
    auto answer = TRY(send_authed(client, std::move(method), std::move(path), {}, body_of(std::move(body))));
    return types::parse_me(answer);
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes above 0x7F index the hex table through both nibbles. For example, a space
    // becomes "%20" and byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace qelm::api
