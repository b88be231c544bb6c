// The mock's Minecraft-link routes.
#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {

namespace {

// Drops every hyphen, so "12ab-34cd" and "12ab34cd" compare equal when uuids are matched.
std::string without_hyphens(std::string s) {
    std::erase(s, '-');
    return s;
}

// The account's linked Minecraft accounts, or none when the state holds no list there.
json::Value* linked_list(MockState& state) {
    if (!state.me.is_object()) return nullptr;
    auto it = state.me.find("minecraft_accounts");
    return it != state.me.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

MockOutcome post_minecraft_link_start(MockState& state, const RouteRequest&) {
    // The counter changes the hashed text on every call, so two starts within the same clock tick
    // still get different nonces. Each nonce stays in link_nonces until a finish spends it.
    std::uint64_t n = ++state.counter;
    std::string nonce = crypto::sha1_hex(fmt::format("nonce-{}-{}", state.now(), n));
    state.link_nonces.push_back(nonce);
    std::string server_id = crypto::sha1_hex(nonce);
    // Leading zeros are stripped from the hex digest, so a digest beginning "00a1" gives a server
    // id beginning "a1".
    server_id.erase(0, server_id.find_first_not_of('0'));
    json::Value answer = json::Value::object();
    answer["expires_in"] = 300;
    answer["nonce"] = nonce;
    answer["server_id"] = server_id;
    return MockReply::Json(200, answer);
}

MockOutcome post_minecraft_link_finish(MockState& state, const RouteRequest& req) {
    // Checked before the nonce is spent: a state that cannot take the link changes nothing.
    json::Value* mine = linked_list(state);
    if (!mine) return std::unexpected(error(500, "internal"));
    auto it = std::ranges::find(state.link_nonces, req.text("nonce"));
    if (it == state.link_nonces.end())
        return std::unexpected(error(400, "invalid_or_expired_nonce", "unknown or expired link attempt"));
    // The nonce is spent as soon as it matches, so a later 403 for an unknown username still uses
    // it up.
    state.link_nonces.erase(it);
    const json::Value* list = json::find(fixtures(), "minecraft_accounts");
    const json::Value* account = nullptr;
    // Usernames match the fixture account names ASCII case-insensitively; only the fixtures decide
    // which accounts can be linked.
    std::string wanted = text::ascii_lower(req.text("username"));
    if (list && list->is_array()) {
        for (const auto& el : *list) {
            const json::Value* name = el.is_object() ? json::find(el, "name") : nullptr;
            if (name && name->is_string() && text::ascii_lower(name->get<std::string>()) == wanted) {
                account = &el;
                break;
            }
        }
    }
    if (!account) return std::unexpected(error(403, "mojang_verification_failed"));
    json::Value linked = json::Value::object();
    linked["uuid"] = *json::find(*account, "uuid");
    linked["name"] = *json::find(*account, "name");
    linked["linked_at"] = fsutil::format_rfc3339(state.now());
    // Any entry with the same uuid is dropped and the new one appended, so relinking moves the
    // account to the end with a fresh linked_at.
    json::Value kept = json::Value::array();
    for (const auto& e : *mine)
        if (!(e.is_object() && json::find(e, "uuid") && *json::find(e, "uuid") == linked["uuid"])) kept.push_back(e);
    kept.push_back(linked);
    *mine = std::move(kept);
    return MockReply::Json(200, linked);
}

MockOutcome delete_minecraft_link(MockState& state, const RouteRequest& req) {
    json::Value* mine = linked_list(state);
    if (!mine) return std::unexpected(error(500, "internal"));
    // Both the path id and the stored uuids are stripped of hyphens, so either form removes the
    // account, and every matching entry goes.
    std::string target = without_hyphens(req.params.at(0));
    json::Value kept = json::Value::array();
    bool removed = false;
    for (const auto& e : *mine) {
        const json::Value* id = e.is_object() ? json::find(e, "uuid") : nullptr;
        if (id && id->is_string() && without_hyphens(id->get<std::string>()) == target) removed = true;
        else kept.push_back(e);
    }
    // The list is rewritten only when something matched; otherwise the route answers 404 and the
    // state is unchanged.
    if (!removed) return std::unexpected(error(404, "not_found"));
    *mine = std::move(kept);
    return MockReply::NoContent();
}

}  // namespace qelm::api::mock
