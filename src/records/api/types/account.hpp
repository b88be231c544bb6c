#pragma once
// The service account record and the Minecraft accounts linked to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/request.hpp"

namespace qelm::api::types {

struct LinkedMinecraft {
    std::string uuid;
    std::string name;
    std::optional<std::string> linked_at;

    static const json::Codec<LinkedMinecraft> codec;
    bool operator==(const LinkedMinecraft&) const = default;
};

struct Me {
    std::string id;
    std::string email;
    std::string display_name;
    bool email_verified = false;
    std::optional<std::string> pending_email;
    bool two_factor_enabled = false;
    bool over_16 = false;
    bool presence_visible = true;
    bool presence_share_server = false;
    std::optional<std::string> created_at;
    std::vector<LinkedMinecraft> minecraft;  // also read from "minecraft_accounts"
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar_url_small;
    bool early_supporter = false;

    // Written with all 14 keys in declaration order; absent texts as null; never
    // "minecraft_accounts".
    static const json::Codec<Me> codec;
    std::string serialize() const;
    bool operator==(const Me&) const = default;
};

json::Decoded<Me> read_me(std::string_view text);
json::Decoded<Me> read_me_value(const json::Value& v);

// The display-name rule: 3 to 16 ASCII letters, digits or underscores.
bool is_display_name(std::string_view name);

// The account record of an authenticated answer; an empty answer is malformed.
Result<Me> parse_me(const ApiResponse& response);

}  // namespace qelm::api::types
