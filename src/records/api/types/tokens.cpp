#include "records/api/types/tokens.hpp"

namespace qelm::api {

namespace {

constexpr auto stored_session = json::describe<StoredSession>(
    {"StoredSession"}, json::req("access_token", &StoredSession::access_token),
    json::req("refresh_token", &StoredSession::refresh_token), json::req("expires_at", &StoredSession::expires_at));

constexpr auto token_resp = json::describe<TokenResp>(
    {"TokenResp"}, json::opt("session_id", &TokenResp::session_id), json::opt("access_token", &TokenResp::access_token),
    json::opt("refresh_token", &TokenResp::refresh_token), json::def("expires_in", &TokenResp::expires_in),
    json::opt("csrf_token", &TokenResp::csrf_token));

}  // namespace

std::string StoredSession::serialize() const { return json::write(stored_session.write(*this)); }
json::Decoded<StoredSession> StoredSession::from_json(const json::Value& v) { return stored_session.read(v); }

json::Decoded<TokenResp> TokenResp::from_json(const json::Value& v) { return token_resp.read(v); }

}  // namespace qelm::api
