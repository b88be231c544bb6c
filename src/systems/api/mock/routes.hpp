#pragma once
// The route handlers of the mock service. Adding a route: declare its handler here, write
// it beside the others of its area, and add one line to the table in router.cpp.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "systems/api/mock/mock.hpp"

namespace qelm::api::mock {

// What a handler sees of one request.
struct RouteRequest {
    std::string_view method;
    std::vector<std::string> segments;  // the path between slashes, empty ones kept
    std::string query;  // the text after the first "?", or empty
    json::Value doc;  // a JSON body, or null
    const RequestBody& body;
    const Headers& headers;
    const std::optional<std::string>& bearer;
    std::vector<std::string> params;  // the segments the route's {name} parts matched, in order

    // A member of the request document: its text, or empty when missing or not a text.
    std::string text(std::string_view member) const;
    // True only when the member is JSON true.
    bool yes(std::string_view member) const;
};

using Handler = MockOutcome (*)(MockState&, const RouteRequest&);

// Sign-in, registration, passwords, two-factor authentication, sessions and the account.
MockOutcome post_auth_login(MockState&, const RouteRequest&);
MockOutcome post_auth_register(MockState&, const RouteRequest&);
MockOutcome post_auth_verify_email(MockState&, const RouteRequest&);
MockOutcome post_auth_verify_email_resend(MockState&, const RouteRequest&);
MockOutcome post_auth_password_forgot(MockState&, const RouteRequest&);
MockOutcome post_auth_password_reset(MockState&, const RouteRequest&);
MockOutcome post_auth_refresh(MockState&, const RouteRequest&);
MockOutcome post_auth_logout(MockState&, const RouteRequest&);
MockOutcome post_auth_2fa_enable(MockState&, const RouteRequest&);
MockOutcome post_auth_2fa_verify(MockState&, const RouteRequest&);
MockOutcome post_auth_2fa_disable(MockState&, const RouteRequest&);
MockOutcome get_auth_sessions(MockState&, const RouteRequest&);
MockOutcome delete_auth_session(MockState&, const RouteRequest&);
MockOutcome get_me(MockState&, const RouteRequest&);
MockOutcome patch_me(MockState&, const RouteRequest&);
MockOutcome delete_me(MockState&, const RouteRequest&);
MockOutcome get_me_export(MockState&, const RouteRequest&);
MockOutcome get_me_consents(MockState&, const RouteRequest&);
MockOutcome put_me_consents(MockState&, const RouteRequest&);

// The profile picture.
MockOutcome put_me_avatar(MockState&, const RouteRequest&);
MockOutcome delete_me_avatar(MockState&, const RouteRequest&);

// Settings sync.
MockOutcome get_sync_list(MockState&, const RouteRequest&);
MockOutcome get_sync_entry(MockState&, const RouteRequest&);
MockOutcome put_sync_entry(MockState&, const RouteRequest&);

// ---- helpers the account routes share ----

// A copy of an object's member; null when it is missing (or the value is no object).
json::Value member_or_null(const json::Value& obj, std::string_view member);
// Adds to `out`, in the order given, each {key, key of `from`} with `member_or_null`.
using MemberCopies = std::initializer_list<std::pair<std::string_view, std::string_view>>;
void copy_members(json::Value& out, const json::Value& from, MemberCopies keys);
// A JSON array of copies of the records.
json::Value array_of(const std::vector<json::Value>& records);

// A new session record {access_token, csrf_token, expires_in, refresh_token, session_id};
// counts `counter` up first.
json::Value issue_session(MockState& state);
// The request's "password" against the one remembered at sign-in; a refusal is 401
// "invalid_credentials".
std::expected<void, MockError> check_password(const std::string& stored, const RouteRequest& req);
// "image/png", "image/jpeg", "image/webp" or "image/gif" by the first bytes; none else.
std::optional<std::string_view> sniff_image(std::string_view bytes);
bool has_at_sign(std::string_view text);
// Every character an ASCII letter, digit or "_" (true for the empty text).
bool is_name_chars(std::string_view text);
// Unicode characters, not bytes.
std::size_t char_count(std::string_view text);

// Settings sync pieces.
json::Value sync_list(const std::map<std::string, SyncEntry>& sync, std::uint64_t now);
json::Value sync_export(const std::map<std::string, SyncEntry>& sync);
std::string sync_key(std::string_view segment);
std::optional<std::int64_t> base_revision(const Headers& headers);
Headers revision_headers(std::int64_t revision);

// What the account export copies of the friends list and the cosmetics.
json::Value export_friends(const std::vector<json::Value>& friends);
json::Value owned_ids(const MockState& state);
json::Value equipped_object(const MockState& state);

// Friends, requests and blocks.
MockOutcome get_me_friends(MockState&, const RouteRequest&);
MockOutcome get_me_blocks(MockState&, const RouteRequest&);
MockOutcome post_friend_request(MockState&, const RouteRequest&);
MockOutcome post_friend_request_accept(MockState&, const RouteRequest&);
MockOutcome post_friend_request_decline(MockState&, const RouteRequest&);
MockOutcome delete_friend_request(MockState&, const RouteRequest&);
MockOutcome delete_friend(MockState&, const RouteRequest&);
MockOutcome post_block(MockState&, const RouteRequest&);
MockOutcome delete_block(MockState&, const RouteRequest&);

// Health, shop and legal documents.
MockOutcome get_health(MockState&, const RouteRequest&);
MockOutcome get_shop_catalog(MockState&, const RouteRequest&);
MockOutcome get_shop_payment_methods(MockState&, const RouteRequest&);
MockOutcome post_shop_checkout(MockState&, const RouteRequest&);
MockOutcome get_legal_current(MockState&, const RouteRequest&);

// Linking Minecraft accounts.
MockOutcome post_minecraft_link_start(MockState&, const RouteRequest&);
MockOutcome post_minecraft_link_finish(MockState&, const RouteRequest&);
MockOutcome delete_minecraft_link(MockState&, const RouteRequest&);

// Cosmetics, entitlements, news and advertising.
MockOutcome get_cosmetics(MockState&, const RouteRequest&);
MockOutcome post_cosmetics_lookup(MockState&, const RouteRequest&);
MockOutcome get_me_cosmetics(MockState&, const RouteRequest&);
MockOutcome put_me_cosmetics_equipped(MockState&, const RouteRequest&);
MockOutcome get_me_entitlements(MockState&, const RouteRequest&);
MockOutcome get_news(MockState&, const RouteRequest&);
MockOutcome get_ads_config(MockState&, const RouteRequest&);

// The client release manifest of a fixture channel (unsigned).
MockOutcome get_release_manifest(MockState&, const RouteRequest&);
// "qelm", or "qelm.exe" for "windows".
std::string client_executable(std::string_view os);
// {"executable": true, "path", "sha256": 64 zeros, "size", "url": "mock://client/{version}/{path}"}.
json::Value release_file(std::string_view version, std::string_view path, std::uint64_t size);

// The mod catalogue.
MockOutcome get_mods(MockState&, const RouteRequest&);
MockOutcome get_mod(MockState&, const RouteRequest&);
MockOutcome get_mod_versions(MockState&, const RouteRequest&);

// The published record of one fixture cosmetic.
json::Value cosmetic(const json::Value& fixture_cosmetic);
// {"equipped", "owned"}: the owned cosmetics in catalogue order, each with its time.
json::Value my_cosmetics(const MockState& state);
// One news item per fixture entry, in order; anything but a list gives [].
json::Value news_items(const json::Value& fixture_news);
// A fixture slot reduced to {"height", "id", "width"}.
json::Value ad_slot(const json::Value& fixture_slot);

}  // namespace qelm::api::mock
