/*
 * Serves the mock's catalogue routes from the fixtures document: cosmetics, owned and equipped
 * cosmetics, entitlements, news and the ad configuration. Fixture records are reshaped into answer
 * records with copy_members, so absent fixture members become null. Ownership and equipped slots
 * come from MockState. Equipping checks each requested slot against ownership and the cosmetic's
 * kind on a working copy, and commits only when all slots pass.
 */
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// A missing or non-array fixture member yields a shared empty array, so callers can iterate
// without checks.
const json::Value& fixture_list(std::string_view key) {
    static const json::Value empty = json::Value::array();
    const json::Value* v = json::find(fixtures(), key);
    return v && v->is_array() ? *v : empty;
}

// Linear search; returns a pointer into the fixtures, or null when no cosmetic has that id.
const json::Value* fixture_cosmetic(std::string_view id) {
    for (const json::Value& c : fixture_list("cosmetics")) {
        const json::Value* cid = json::find(c, "id");
        if (cid && cid->is_string() && cid->get_ref<const std::string&>() == id) return &c;
    }
    return nullptr;
}

bool is_owned(const MockState& state, std::string_view id) {
    for (const auto& owned : state.owned)
        if (owned == id) return true;
    return false;
}

// Requests with more slots than this are refused before any slot is looked at.
constexpr std::size_t max_equip_slots = 16;
// A placeholder page of the cookie policy's advertising section.
constexpr std::string_view ads_why_url = "https://qelm.example/legal/cookies#advertising";

}  // namespace

json::Value cosmetic(const json::Value& f) {
    const json::Value* id = json::find(f, "id");
    std::string id_text = id && id->is_string() ? id->get<std::string>() : std::string();
    json::Value out = json::Value::object();
    out["asset_url"] = "mock://cosmetics/" + id_text + ".png";
    copy_members(out, f,
                 {{"description", "description"},
                  {"id", "id"},
                  {"kind", "kind"},
                  {"name", "name"},
                  {"preview_url", "preview_url"}});
    return out;
}

// Lists, in fixture order, the cosmetics whose id is owned, each with a fixed acquired_at. Owned
// ids with no fixture entry are left out.
json::Value my_cosmetics(const MockState& state) {
    json::Value owned = json::Value::array();
    for (const json::Value& f : fixture_list("cosmetics")) {
        const json::Value* id = json::find(f, "id");
        if (!id || !id->is_string() || !is_owned(state, id->get_ref<const std::string&>())) continue;
        json::Value record = cosmetic(f);
        record["acquired_at"] = "2026-04-01T12:00:00Z";
        owned.push_back(json::sorted(record));
    }
    json::Value out = json::Value::object();
    out["equipped"] = equipped_object(state);
    out["owned"] = std::move(owned);
    return out;
}

json::Value news_items(const json::Value& list) {
    json::Value out = json::Value::array();
    if (!list.is_array()) return out;
    for (const json::Value& f : list) {
        json::Value item = json::Value::object();
        // summary fills both body_md and summary, id fills both id and slug, and url becomes
        // link_url.
        copy_members(item, f,
                     {{"body_md", "summary"},
                      {"id", "id"},
                      {"image_url", "image_url"},
                      {"link_url", "url"},
                      {"published_at", "published_at"},
                      {"slug", "id"},
                      {"summary", "summary"},
                      {"title", "title"}});
        out.push_back(std::move(item));
    }
    return out;
}

json::Value ad_slot(const json::Value& slot) {
    json::Value out = json::Value::object();
    copy_members(out, slot, {{"height", "height"}, {"id", "id"}, {"width", "width"}});
    return out;
}

MockOutcome get_cosmetics(MockState&, const RouteRequest&) {
    json::Value out = json::Value::array();
    for (const json::Value& f : fixture_list("cosmetics")) out.push_back(cosmetic(f));
    return MockReply::Json(200, std::move(out));
}

// Always answers an empty results object, whatever ids were asked for.
MockOutcome post_cosmetics_lookup(MockState&, const RouteRequest&) {
    json::Value out = json::Value::object();
    out["results"] = json::Value::object();
    return MockReply::Json(200, std::move(out));
}

MockOutcome get_me_cosmetics(MockState& state, const RouteRequest&) {
    return MockReply::Json(200, my_cosmetics(state));
}

MockOutcome put_me_cosmetics_equipped(MockState& state, const RouteRequest& req) {
    const json::Value* wanted = json::find(req.doc, "equipped");
    // A missing or non-object equipped member means no slots, and the equipment stays as it was.
    json::Value slots = wanted && wanted->is_object() ? json::sorted(*wanted) : json::Value::object();
    if (wanted && wanted->is_object() && wanted->size() > max_equip_slots)
        return std::unexpected(error(400, "too_many_slots", "at most 16 slots per request"));
    // All or nothing: the state changes only when every slot passed.
    auto equipped = state.equipped;
    for (const auto& [slot, value] : slots.items()) {
        // A non-string value, such as null, clears that slot instead of equipping it.
        if (!value.is_string()) {
            equipped.erase(slot);
            continue;
        }
        const auto& id = value.get_ref<const std::string&>();
        // Returning here drops the working copy, so slots earlier in the same request are not
        // applied either.
        if (!is_owned(state, id)) return std::unexpected(error(403, "cosmetic_not_owned"));
        const json::Value* f = fixture_cosmetic(id);
        const json::Value* kind = f ? json::find(*f, "kind") : nullptr;
        // The slot name must equal the cosmetic's kind, so a cosmetic of kind X can only go in
        // slot X; an unknown fixture also fails here.
        if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != slot)
            return std::unexpected(error(400, "wrong_slot", "this cosmetic does not go in that slot"));
        equipped.insert_or_assign(slot, id);
    }
    state.equipped = std::move(equipped);
    return MockReply::Json(200, my_cosmetics(state));
}

MockOutcome get_me_entitlements(MockState& state, const RouteRequest&) {
    const json::Value* ent = json::find(fixtures(), "entitlements");
    json::Value out = json::Value::object();
    out["owned_cosmetics"] = owned_ids(state);
    // null when the fixtures have no entitlements or no qelm_plus member.
    out["qelm_plus"] = ent ? member_or_null(*ent, "qelm_plus") : json::Value(nullptr);
    return MockReply::Json(200, std::move(out));
}

MockOutcome get_news(MockState&, const RouteRequest&) {
    const json::Value* list = json::find(fixtures(), "news");
    return MockReply::Json(200, news_items(list ? *list : json::Value(nullptr)));
}

MockOutcome get_ads_config(MockState&, const RouteRequest&) {
    static const json::Value none = json::Value::object();
    const json::Value* found = json::find(fixtures(), "ads_config");
    const json::Value& ads = found && found->is_object() ? *found : none;
    const json::Value* on = json::find(ads, "enabled");
    // Only a JSON true enables ads. Slots are listed only when enabled, network_id is always null,
    // and personalised ads always require consent.
    const bool enabled = on && on->is_boolean() && on->get<bool>();
    json::Value slots = json::Value::array();
    if (const json::Value* list = json::find(ads, "slots"); enabled && list && list->is_array())
        for (const json::Value& s : *list) slots.push_back(ad_slot(s));
    json::Value out = json::Value::object();
    out["enabled"] = enabled;
    out["network"] = member_or_null(ads, "network");
    out["network_id"] = nullptr;
    out["personalised_requires_consent"] = true;
    out["slots"] = std::move(slots);
    out["why_url"] = ads_why_url;
    return MockReply::Json(200, std::move(out));
}

}  // namespace qelm::api::mock
