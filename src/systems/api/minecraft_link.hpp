/*
 * Declares the link calls on an ApiClient and the LinkStart answer, which the start call decodes
 * through its static codec.
 */
#pragma once
// The service's Minecraft-link endpoints under "/me/minecraft".
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/account.hpp"
#include "systems/api/client.hpp"

namespace qelm::api {

// The start call's answer: the nonce to hand back to link_minecraft_finish, a server id, and
// expires_in, which stays 0 when the service omits it.
struct LinkStart {
    std::string nonce;
    std::string server_id;
    std::uint64_t expires_in = 0;
    static const json::Reader<LinkStart> codec;
};

Result<LinkStart> link_minecraft_start(ApiClient& client);
Result<types::LinkedMinecraft> link_minecraft_finish(ApiClient& client, std::string_view nonce,
                                                     std::string_view username);
// Answers the raw JSON value of the DELETE rather than a typed record.
Result<json::Value> unlink_minecraft(ApiClient& client, std::string_view uuid);

}  // namespace qelm::api
