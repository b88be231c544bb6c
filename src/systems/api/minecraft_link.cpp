/*
 * Wraps the service's three Minecraft-link calls as JSON requests through request_json and
 * request_value. Start asks the service for a nonce and server id, finish sends that nonce back
 * with the username to get the linked record, and unlink deletes one linked account by its id.
 */
#include "systems/api/minecraft_link.hpp"

#include "systems/api/session.hpp"

namespace qelm::api {

// nonce and server_id are required members, while expires_in may be absent and then keeps the
// field's default of 0.
constexpr auto link_start = json::describe<LinkStart>({"LinkStart", true}, json::req("nonce", &LinkStart::nonce),
                                                      json::req("server_id", &LinkStart::server_id),
                                                      json::def("expires_in", &LinkStart::expires_in));
constinit const json::Reader<LinkStart> LinkStart::codec = json::reader<link_start>;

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
    // The uuid is encoded as a single path segment, so characters in it cannot add path levels or
    // change the route.
    return request_value(client, "DELETE", "/me/minecraft/" + encode_path_segment(uuid));
}

}  // namespace qelm::api
