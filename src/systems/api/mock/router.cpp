/*
 * Dispatches a mock request to a handler. handle_request splits the path into segments and a query
 * and keeps the body as JSON when it is JSON. It then walks the route table in order and takes the
 * first route whose method and segments match. Signed-in routes check the bearer before the
 * handler runs, and the segments matched by {name} parts reach the handler as
 * RouteRequest::params.
 */
#include <array>

#include "platform/text.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// Whether a route needs a bearer token; open routes never look at the bearer.
enum class Access : bool { open, signed_in };

struct Route {
    std::string_view method;
    std::string_view path;  // "{name}" matches any one segment, an empty one included
    Access access;
    Handler handler;
};

// Every route of the mock service. A request that matches none answers 404 "not_found".
constexpr auto routes = std::to_array<Route>({
    {"POST", "/auth/login", Access::open, post_auth_login},
    {"POST", "/auth/register", Access::open, post_auth_register},
    {"POST", "/auth/verify-email", Access::open, post_auth_verify_email},
    {"POST", "/auth/verify-email/resend", Access::open, post_auth_verify_email_resend},
    {"POST", "/auth/password/forgot", Access::open, post_auth_password_forgot},
    {"POST", "/auth/password/reset", Access::open, post_auth_password_reset},
    {"POST", "/auth/refresh", Access::open, post_auth_refresh},
    {"POST", "/auth/logout", Access::signed_in, post_auth_logout},
    {"POST", "/auth/2fa/enable", Access::signed_in, post_auth_2fa_enable},
    {"POST", "/auth/2fa/verify", Access::signed_in, post_auth_2fa_verify},
    {"POST", "/auth/2fa/disable", Access::signed_in, post_auth_2fa_disable},
    {"GET", "/auth/sessions", Access::signed_in, get_auth_sessions},
    {"DELETE", "/auth/sessions/{id}", Access::signed_in, delete_auth_session},
    {"GET", "/me", Access::signed_in, get_me},
    {"PATCH", "/me", Access::signed_in, patch_me},
    {"DELETE", "/me", Access::signed_in, delete_me},
    {"GET", "/me/export", Access::signed_in, get_me_export},
    {"POST", "/me/minecraft/link/start", Access::signed_in, post_minecraft_link_start},
    {"POST", "/me/minecraft/link/finish", Access::signed_in, post_minecraft_link_finish},
    {"DELETE", "/me/minecraft/{uuid}", Access::signed_in, delete_minecraft_link},
    {"PUT", "/me/avatar", Access::signed_in, put_me_avatar},
    {"POST", "/me/avatar", Access::signed_in, put_me_avatar},
    {"DELETE", "/me/avatar", Access::signed_in, delete_me_avatar},
    {"GET", "/me/consents", Access::signed_in, get_me_consents},
    {"PUT", "/me/consents", Access::signed_in, put_me_consents},
    {"GET", "/me/sync", Access::signed_in, get_sync_list},
    {"GET", "/me/sync/{key}", Access::signed_in, get_sync_entry},
    {"PUT", "/me/sync/{key}", Access::signed_in, put_sync_entry},
    {"GET", "/me/friends", Access::signed_in, get_me_friends},
    {"GET", "/me/blocks", Access::signed_in, get_me_blocks},
    {"POST", "/me/friends/requests", Access::signed_in, post_friend_request},
    {"POST", "/me/friends/requests/{id}/accept", Access::signed_in, post_friend_request_accept},
    {"POST", "/me/friends/requests/{id}/decline", Access::signed_in, post_friend_request_decline},
    {"DELETE", "/me/friends/requests/{id}", Access::signed_in, delete_friend_request},
    {"DELETE", "/me/friends/{user_id}", Access::signed_in, delete_friend},
    {"POST", "/me/blocks", Access::signed_in, post_block},
    {"DELETE", "/me/blocks/{user_id}", Access::signed_in, delete_block},
    {"GET", "/health", Access::open, get_health},
    {"GET", "/shop/catalog", Access::open, get_shop_catalog},
    {"GET", "/shop/payment-methods", Access::open, get_shop_payment_methods},
    {"POST", "/shop/checkout", Access::signed_in, post_shop_checkout},
    {"GET", "/legal/{kind}/current", Access::open, get_legal_current},
    {"GET", "/cosmetics", Access::open, get_cosmetics},
    {"POST", "/cosmetics/lookup", Access::open, post_cosmetics_lookup},
    {"GET", "/me/cosmetics", Access::signed_in, get_me_cosmetics},
    {"PUT", "/me/cosmetics/equipped", Access::signed_in, put_me_cosmetics_equipped},
    {"GET", "/me/entitlements", Access::signed_in, get_me_entitlements},
    {"GET", "/news", Access::open, get_news},
    {"GET", "/ads/config", Access::open, get_ads_config},
    {"GET", "/releases/{channel}/manifest", Access::open, get_release_manifest},
    {"GET", "/mods", Access::open, get_mods},
    {"GET", "/mods/{slug}", Access::open, get_mod},
    {"GET", "/mods/{slug}/versions", Access::open, get_mod_versions},
});

// A signed-in route accepts any bearer that begins with this text; nothing after the prefix is
// checked.
constexpr std::string_view token_prefix = "labe-xoxfwj-";

// Leading and trailing slashes go; the rest splits at every slash, empty parts kept.
std::vector<std::string> segments_of(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // For "/me/sync/" the trim leaves "me/sync", so the list route matches, not "/me/sync/{key}";
    // an inner "a//b" keeps an empty middle segment.
    auto parts = text::split(path, '/');
    return {parts.begin(), parts.end()};
}

// On success, params holds the request segments found at the pattern's {name} positions, from left
// to right.
bool matches(const Route& route, std::string_view method, const std::vector<std::string>& segments,
             std::vector<std::string>& params) {
    if (route.method != method) return false;
    // The pattern is split again on every call, once for each route tried.
    auto pattern = segments_of(route.path);
    // Segment counts must agree first, so "/me/friends/requests/7/accept" (five segments) can only
    // match five-segment patterns.
    if (pattern.size() != segments.size()) return false;
    // params is cleared only after the count check, so a route that fails midway can leave partial
    // values; the next route that matches clears them before use.
    params.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Any pattern segment starting with "{" is a parameter and accepts any request segment, an
        // empty one included.
        if (pattern[i].starts_with('{')) params.push_back(segments[i]);
        else if (pattern[i] != segments[i]) return false;
    }
    return true;
}

}  // namespace

// A missing member, a non-string value and a null document all give "", so a handler cannot tell
// an absent member from an empty one.
std::string RouteRequest::text(std::string_view name) const {
    const json::Value* v = json::find(doc, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A string "true" or the number 1 counts as false.
bool RouteRequest::yes(std::string_view name) const {
    const json::Value* v = json::find(doc, name);
    return v && v->is_boolean() && v->get<bool>();
}

MockOutcome handle_request(MockState& state, std::string_view method, std::string_view path, const RequestBody& body,
                           const Headers& headers, const std::optional<std::string>& bearer) {
    // Only the first "?" splits path from query; everything after it, further "?" included, is the
    // query, and the path is matched without it.
    auto question = path.find('?');
    RouteRequest req{method,
                     segments_of(path.substr(0, question)),
                     question == std::string_view::npos ? std::string() : std::string(path.substr(question + 1)),
                     body.as_json() ? *body.as_json() : json::Value(nullptr),
                     body,
                     headers,
                     bearer,
                     {}};
    // The first match wins; "/me/sync" and "/me/sync/{key}" differ in segment count, so they never
    // compete.
    for (const Route& route : routes) {
        if (!matches(route, method, req.segments, req.params)) continue;
        // Access is checked only after a match, so an unknown path sent without a token answers
        // 404, not 401.
        if (route.access == Access::signed_in) {
            if (!bearer) return std::unexpected(error(401, "missing_token"));
            if (!bearer->starts_with(token_prefix)) return std::unexpected(error(401, "invalid_token"));
        }
        // The handler receives params exactly as the matching route filled them.
        return route.handler(state, req);
    }
    // This is also reached when the path matches a route but the method does not, e.g. POST
    // "/health".
    return std::unexpected(error(404, "not_found"));
}

}  // namespace qelm::api::mock
