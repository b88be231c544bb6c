/*
 * Describes how the stored session and the token answer are read from JSON. The stored session's
 * one description also writes it, so serialize and the reader use the same three keys.
 */
#include "records/api/types/tokens.hpp"

namespace qelm::api {

constexpr auto stored_session = json::describe<StoredSession>(
    {"StoredSession"}, json::req("access_token", &StoredSession::access_token),
    json::req("refresh_token", &StoredSession::refresh_token), json::req("expires_at", &StoredSession::expires_at));
constinit const json::Reader<StoredSession> StoredSession::codec = json::reader<stored_session>;

// Every member except expires_in is opt and expires_in is def, so an answer may carry any subset
// of them; a missing expires_in stays 0.
constexpr auto token_resp = json::describe<TokenResp>(
    {"TokenResp"}, json::opt("session_id", &TokenResp::session_id), json::opt("access_token", &TokenResp::access_token),
    json::opt("refresh_token", &TokenResp::refresh_token), json::def("expires_in", &TokenResp::expires_in),
    json::opt("csrf_token", &TokenResp::csrf_token));
constinit const json::Reader<TokenResp> TokenResp::codec = json::reader<token_resp>;

std::string StoredSession::serialize() const { return json::write(stored_session.write(*this)); }

}  // namespace qelm::api
