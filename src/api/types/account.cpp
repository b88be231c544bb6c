/*
 * Reads and writes the account record and its linked Minecraft accounts as JSON. Each from_json
 * lists its members in json::fields as required, defaulted or optional, and each to_json writes
 * every member back, an optional one as its value or null. The read_ functions take either raw
 * text, which is parsed first, or an already parsed value. parse_me chooses between them for a
 * service answer and turns a decoding failure into an AppError.
 */
#include "api/types/account.hpp"

namespace qelm::api::types {
namespace {

template <class T>
json::Decoded<T> read_text(std::string_view text) {
    // A syntax error is passed on unchanged, so callers get the same error type for bad text and
    // for a bad shape.
    auto v = json::parse_value(text);
    if (!v) return std::unexpected(v.error());
    return json::decode<T>(*v);
}

}  // namespace

json::Decoded<LinkedMinecraft> LinkedMinecraft::from_json(const json::Value& v) {
    LinkedMinecraft m;
    TRY(json::fields(v, {"LinkedMinecraft"},
                     {json::req("uuid", m.uuid), json::req("name", m.name), json::opt("linked_at", m.linked_at)}));
    return m;
}

json::Value LinkedMinecraft::to_json() const {
    json::Value v = json::Value::object();
    v["uuid"] = uuid;
    v["name"] = name;
    v["linked_at"] = json::optional_value(linked_at);
    return v;
}

json::Decoded<Me> Me::from_json(const json::Value& v) {
    // The list's other name is read as "minecraft", so that giving both is a repeated field.
    if (v.is_object() && json::find(v, "minecraft_accounts"))
        return from_json(json::with_aliases(v, {{"minecraft_accounts", "minecraft"}}));
    Me me;
    // Read as an optional so that a missing list leaves me.minecraft as it was built, instead of
    // failing as a required member.
    std::optional<std::vector<LinkedMinecraft>> minecraft;
    TRY(json::fields(v, {"Me"},
                     {json::req("id", me.id), json::req("email", me.email), json::req("display_name", me.display_name),
                      json::def("email_verified", me.email_verified), json::opt("pending_email", me.pending_email),
                      json::def("two_factor_enabled", me.two_factor_enabled), json::def("over_16", me.over_16),
                      json::def("presence_visible", me.presence_visible),
                      json::def("presence_share_server", me.presence_share_server),
                      json::opt("created_at", me.created_at), json::opt("minecraft", minecraft),
                      json::opt("avatar_url", me.avatar_url), json::opt("avatar_url_small", me.avatar_url_small),
                      json::def("early_supporter", me.early_supporter)}));
    if (minecraft) me.minecraft = std::move(*minecraft);
    return me;
}

json::Value Me::to_json() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["email"] = email;
    v["display_name"] = display_name;
    v["email_verified"] = email_verified;
    v["pending_email"] = json::optional_value(pending_email);
    v["two_factor_enabled"] = two_factor_enabled;
    v["over_16"] = over_16;
    v["presence_visible"] = presence_visible;
    v["presence_share_server"] = presence_share_server;
    v["created_at"] = json::optional_value(created_at);
    // The list is written every time, as an empty array when there are no accounts and never as
    // null.
    json::Value list = json::Value::array();
    for (const auto& m : minecraft) list.push_back(m.to_json());
    v["minecraft"] = std::move(list);
    v["avatar_url"] = json::optional_value(avatar_url);
    v["avatar_url_small"] = json::optional_value(avatar_url_small);
    v["early_supporter"] = early_supporter;
    return v;
}

std::string Me::serialize() const { return json::write(to_json()); }

bool is_display_name(std::string_view name) {
    // The name must be 3 to 16 bytes, each an ASCII letter, digit or underscore. "Steve_01"
    // passes; "ab" fails, as does any name with a space or a non-ASCII byte.
    if (name.size() < 3 || name.size() > 16) return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

json::Decoded<Me> read_me(std::string_view text) { return read_text<Me>(text); }
json::Decoded<Me> read_me_value(const json::Value& v) { return Me::from_json(v); }
json::Decoded<LinkedMinecraft> read_linked_minecraft(std::string_view text) { return read_text<LinkedMinecraft>(text); }
json::Decoded<LinkedMinecraft> read_linked_minecraft_value(const json::Value& v) { return LinkedMinecraft::from_json(v); }

Result<Me> parse_me(const ApiResponse& response) {
    // An empty body or a 204 is decoded as null instead of being parsed. Any failure then comes
    // from Me's field checks, not from parsing empty text.
    auto me = response.body.empty() || response.status == 204 ? read_me_value(nullptr) : read_me(response.body);
    if (!me) return fail(AppError::from_json(me.error()));
    return std::move(*me);
}

}  // namespace qelm::api::types
