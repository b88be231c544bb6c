/*
 * Seeds a fresh MockState from the fixture document and defines the reply and error constructors
 * that handlers return. MockState::create reads the clock once, then turns each fixture section
 * into the records the handlers keep in the state: the account, sessions, consents, friends,
 * friend requests, blocks and cosmetics. A list section that is missing or is not a list leaves
 * its part of the state empty. Every later time reading goes through MockState::now, so an
 * injected clock governs both the seeded times and the handlers' times.
 */
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {

namespace {

// Seeded sessions expire this many seconds after the state is created.
constexpr std::uint64_t session_lifetime = 2'592'000;  // 30 days

// Only a JSON boolean counts; a missing member or a string such as "true" yields the fallback.
bool flag_or(const json::Value& obj, std::string_view key, bool fallback) {
    const json::Value* v = json::find(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Returns a static null when the member is absent, so look-ups can be chained, as in
// member(member(f, "a"), "b"), without null checks.
const json::Value& member(const json::Value& obj, std::string_view key) {
    static const json::Value null_value;
    const json::Value* v = json::find(obj, key);
    return v ? *v : null_value;
}

// Missing fixture members become null. The three flags default to verified, over 16 and no
// two-factor, and pending_email and the presence settings are fixed values.
json::Value seed_me(const json::Value& f) {
    json::Value me = json::Value::object();
    me["id"] = member_or_null(f, "id");
    me["email"] = member_or_null(f, "email");
    me["email_verified"] = flag_or(f, "email_verified", true);
    me["pending_email"] = nullptr;
    me["display_name"] = member_or_null(f, "display_name");
    me["over_16"] = flag_or(f, "over_16", true);
    me["two_factor_enabled"] = flag_or(f, "two_factor_enabled", false);
    me["presence_visible"] = true;
    me["presence_share_server"] = false;
    me["created_at"] = member_or_null(f, "created_at");
    const json::Value& linked = member(f, "minecraft");
    // A "minecraft" member that is not a list gives an empty list.
    me["minecraft_accounts"] = linked.is_array() ? linked : json::Value::array();
    return me;
}

json::Value seed_session(const json::Value& f, std::uint64_t now) {
    const json::Value& ua = member(f, "user_agent");
    // A user agent containing "website" marks the session "web"; anything else, a non-string
    // included, is "launcher".
    bool web = ua.is_string() && ua.get_ref<const std::string&>().find("website") != std::string::npos;
    json::Value s = json::Value::object();
    s["id"] = member_or_null(f, "id");
    s["kind"] = web ? "web" : "launcher";
    // The user agent is copied as it stands, so a missing one is null.
    s["ua_coarse"] = ua;
    copy_members(s, f, {{"created_at", "created_at"}, {"last_used_at", "last_used_at"}});
    s["expires_at"] = fsutil::format_rfc3339(now + session_lifetime);
    s["current"] = flag_or(f, "current", false);
    return s;
}

json::Value seed_friend(const json::Value& f) {
    const json::Value& presence = member(f, "presence");
    json::Value out = json::Value::object();
    // The fixture's "id" becomes "user_id"; status and server come from the nested "presence"
    // object and are null when it is absent.
    copy_members(out, f, {{"user_id", "id"}, {"display_name", "display_name"}, {"since", "since"}});
    copy_members(out, presence, {{"status", "status"}, {"server", "server"}});
    return out;
}

json::Value seed_request(const json::Value& f) {
    const json::Value& user = member(f, "user");
    json::Value u = json::Value::object();
    copy_members(u, user, {{"user_id", "id"}, {"display_name", "display_name"}});
    json::Value out = json::Value::object();
    out["id"] = member_or_null(f, "id");
    out["user"] = std::move(u);
    out["created_at"] = member_or_null(f, "created_at");
    return out;
}

json::Value seed_blocked(const json::Value& f, std::uint64_t now) {
    json::Value out = json::Value::object();
    copy_members(out, f, {{"user_id", "id"}, {"display_name", "display_name"}});
    // Block times are not read from the fixture: every seeded block gets the creation time.
    out["since"] = fsutil::format_rfc3339(now);
    return out;
}

// Calls `fn` for every entry when the member is a list.
template <class F>
void each(const json::Value& doc, std::string_view key, F&& fn) {
    const json::Value& list = member(doc, key);
    if (list.is_array())
        for (const auto& e : list) fn(e);
}

}  // namespace

// Each constructor fills only the fields its form uses; Bytes is always status 200 and NoContent
// always 204.
MockReply MockReply::Json(std::uint16_t status, json::Value value) {
    return {Form::Json, status, {}, std::move(value), {}};
}
MockReply MockReply::Bytes(std::string body, Headers headers) {
    return {Form::Bytes, 200, std::move(headers), nullptr, std::move(body)};
}
MockReply MockReply::JsonWithHeaders(std::uint16_t status, Headers headers, json::Value value) {
    return {Form::JsonWithHeaders, status, std::move(headers), std::move(value), {}};
}
MockReply MockReply::NoContent() { return {Form::NoContent, 204, {}, nullptr, {}}; }

MockError error(std::uint16_t status, std::string code) {
    // Both error forms leave the optional fields empty and extra null; the sync conflict handler
    // sets extra afterwards.
    return {status, std::move(code), std::nullopt, std::nullopt, nullptr};
}
MockError error(std::uint16_t status, std::string code, std::string detail) {
    return {status, std::move(code), std::move(detail), std::nullopt, nullptr};
}

// A null clock falls back to the system's Unix time.
std::uint64_t MockState::now() const { return clock ? clock() : fsutil::now_unix(); }

MockState MockState::create() { return create(nullptr); }

MockState MockState::create(std::uint64_t (*clock)()) {
    const json::Value& f = fixtures();
    MockState s;
    s.clock = clock;
    // The clock is read once, so every seeded record shares one instant even if the clock moves.
    const std::uint64_t now = s.now();

    s.me = seed_me(member(f, "me"));
    each(f, "sessions", [&](const json::Value& e) { s.sessions.push_back(seed_session(e, now)); });
    const json::Value& over_16 = member(s.me, "over_16");
    // over_16 is read back from the seeded account, which seed_me always stores as a boolean, so
    // personalised ads follow that flag; a non-boolean would allow them.
    s.consents = consents_record(member(f, "consents"), !over_16.is_boolean() || over_16.get<bool>());
    each(f, "friends", [&](const json::Value& e) { s.friends.push_back(seed_friend(e)); });
    each(f, "friend_requests", [&](const json::Value& e) {
        const json::Value& direction = member(e, "direction");
        // A request whose direction is neither "incoming" nor "outgoing" is dropped.
        if (direction == "incoming") s.incoming.push_back(seed_request(e));
        else if (direction == "outgoing") s.outgoing.push_back(seed_request(e));
    });
    each(f, "blocked", [&](const json::Value& e) { s.blocked.push_back(seed_blocked(e, now)); });
    const json::Value& mine = member(f, "my_cosmetics");
    // Non-string slot values are skipped, and insert_or_assign keeps the last value for a repeated
    // slot.
    if (const json::Value& equipped = member(mine, "equipped"); equipped.is_object())
        for (const auto& [slot, id] : equipped.items())
            if (id.is_string()) s.equipped.insert_or_assign(slot, id.get<std::string>());
    each(mine, "owned", [&](const json::Value& id) {
        if (id.is_string()) s.owned.push_back(id.get<std::string>());
    });
    return s;
}

// Builds the consents record from a stored state object: three optional purposes read from its
// flags, then two required notices that are always granted.
json::Value consents_record(const json::Value& state, bool personalised_ads_allowed) {
    const json::Value policy = member_or_null(state, "policy_version");
    const json::Value updated_at = member_or_null(state, "updated_at");
    // A consent counts as answered only when updated_at is present; unanswered optional entries
    // get a null policy version.
    const bool answered = !updated_at.is_null();
    auto entry = [](std::string_view purpose, bool granted, json::Value version, json::Value at) {
        json::Value e = json::Value::object();
        e["purpose"] = purpose;
        e["granted"] = granted;
        e["policy_version"] = std::move(version);
        e["at"] = std::move(at);
        return e;
    };
    auto optional_entry = [&](std::string_view purpose, std::string_view key) {
        return entry(purpose, flag_or(state, key, false), answered ? policy : json::Value(nullptr), updated_at);
    };
    json::Value list = json::Value::array();
    list.push_back(optional_entry("ads_personalisation", "ads_personalisation"));
    list.push_back(optional_entry("analytics", "analytics"));
    list.push_back(optional_entry("marketing_email", "marketing_emails"));
    // The fixed acceptance time of the two required notices is the fixture account's creation.
    list.push_back(entry("terms", true, policy, "2026-03-14T18:22:05Z"));
    list.push_back(entry("privacy_notice", true, policy, "2026-03-14T18:22:05Z"));
    json::Value record = json::Value::object();
    // current_policy_version is the stored policy_version, or null when none is stored.
    record["current_policy_version"] = policy;
    record["personalised_ads_allowed"] = personalised_ads_allowed;
    record["consents"] = std::move(list);
    return record;
}

}  // namespace qelm::api::mock
