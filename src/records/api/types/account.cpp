/*
 * Describes the JSON codecs of the linked Minecraft account and of the service's account record,
 * and reads an account answer into a `Me`. `parse_me` picks what to decode and turns a decoding
 * failure into the answer-reading error. `Me::serialize` writes through the same codec that reads,
 * and `is_display_name` checks the name rule on its own.
 */
#include "records/api/types/account.hpp"

namespace qelm::api::types {
namespace {}  // namespace

// "uuid" and "name" are required; "linked_at" may be missing.
constexpr auto linked_minecraft =
    json::describe<LinkedMinecraft>({"LinkedMinecraft"}, json::req("uuid", &LinkedMinecraft::uuid),
                                    json::req("name", &LinkedMinecraft::name),
                                    json::opt("linked_at", &LinkedMinecraft::linked_at));
constinit const json::Codec<LinkedMinecraft> LinkedMinecraft::codec = json::codec<linked_minecraft>;

// The list's other name is read as "minecraft", so that giving both is a repeated field.
constexpr auto me_members =
    json::describe<Me>({"Me"}, json::req("id", &Me::id), json::req("email", &Me::email),
                       json::req("display_name", &Me::display_name), json::def("email_verified", &Me::email_verified),
                       json::opt("pending_email", &Me::pending_email),
                       json::def("two_factor_enabled", &Me::two_factor_enabled), json::def("over_16", &Me::over_16),
                       json::def("presence_visible", &Me::presence_visible),
                       json::def("presence_share_server", &Me::presence_share_server),
                       json::opt("created_at", &Me::created_at),
                       json::opt("minecraft", &Me::minecraft).alias("minecraft_accounts"),
                       json::opt("avatar_url", &Me::avatar_url), json::opt("avatar_url_small", &Me::avatar_url_small),
                       json::def("early_supporter", &Me::early_supporter));
constinit const json::Codec<Me> Me::codec = json::codec<me_members>;

std::string Me::serialize() const { return json::write(codec.write(*this)); }

// Bytes are compared as unsigned characters, so any non-ASCII byte fails: "ab" is too short,
// "a_b9" passes, and "émile" fails on its first byte.
bool is_display_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 16) return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

json::Decoded<Me> read_me(std::string_view text) { return json::decode_text<Me>(text); }
json::Decoded<Me> read_me_value(const json::Value& v) { return json::decode<Me>(v); }

Result<Me> parse_me(const ApiResponse& response) {
    // An empty body or a 204 status is decoded as null rather than as text, so such an answer
    // fails to decode like any other malformed one; a 204 body is never looked at.
    auto me = response.body.empty() || response.status == 204 ? read_me_value(nullptr) : read_me(response.body);
    // A decoding failure becomes the answer-reading error, keeping the decoder's message.
    if (!me) return fail(answer_reading_error(me.error()));
    return std::move(*me);
}

}  // namespace qelm::api::types
