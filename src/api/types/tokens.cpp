/*
 * Reads and writes the stored login session, whose three members are all required when it is read
 * back. Also reads the token answer, whose members are all optional and whose expires_in falls
 * back to its default.
 */
#include "api/types/tokens.hpp"

namespace qelm::api {

std::string StoredSession::serialize() const {
    // Writes exactly the members that from_json requires, so a saved session reads back through
    // it.
    json::Value v = json::Value::object();
    v["access_token"] = access_token;
    v["refresh_token"] = refresh_token;
    v["expires_at"] = expires_at;
    return json::write(v);
}

json::Decoded<StoredSession> StoredSession::from_json(const json::Value& v) {
    StoredSession s;
    TRY(json::fields(v, {"StoredSession"},
                     {json::req("access_token", s.access_token), json::req("refresh_token", s.refresh_token),
                      json::req("expires_at", s.expires_at)}));
    return s;
}

json::Decoded<TokenResp> TokenResp::from_json(const json::Value& v) {
    TokenResp t;
    TRY(json::fields(v, {"TokenResp"},
                     {json::opt("session_id", t.session_id), json::opt("access_token", t.access_token),
                      json::opt("refresh_token", t.refresh_token), json::def("expires_in", t.expires_in),
                      json::opt("csrf_token", t.csrf_token)}));
    return t;
}

}  // namespace qelm::api
