#include "systems/api/minecraft_link.hpp"

#include "systems/api/session.hpp"

namespace qelm::api {

json::Decoded<LinkStart> LinkStart::from_json(const json::Value& v) {
    LinkStart s;
    TRY(json::fields(v, {"LinkStart", true},
                     {json::req("nonce", s.nonce), json::req("server_id", s.server_id),
                      json::def("expires_in", s.expires_in)}));
    return s;
}

Result<LinkStart> link_minecraft_start(ApiClient& client) {
    return request_json<LinkStart>(client, "POST", "/me/minecraft/link/start");
}

Result<types::LinkedMinecraft> link_minecraft_finish(ApiClient& client, std::string_view nonce,
                                                     std::string_view username) {
    json::Value body = json::Value::object();
    body["nonce"] = nonce;
    body["username"] = username;
    return request_json<types::LinkedMinecraft>(client, "POST", "/me/minecraft/link/finish", body);
}

Result<json::Value> unlink_minecraft(ApiClient& client, std::string_view uuid) {
    return request_value(client, "DELETE", "/me/minecraft/" + encode_path_segment(uuid));
}

}  // namespace qelm::api
