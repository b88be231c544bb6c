/*
 * Matches each request to the mock service against a fixed table and runs the chosen handler.
 * handle_request splits off the query at the first "?", cuts the path into segments and keeps a
 * JSON body as doc. It then tries the routes in table order: the first one whose method and
 * segments match wins, and its "{name}" segments are captured into params. A signed-in route
 * checks the bearer only after it has matched, so an unknown path answers 404 even without a
 * token.
 */
#include <array>

#include "api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

enum class Access : bool { open, signed_in };

struct Route {
    std::string_view method;
    std::string_view path;  // "{name}" matches any one segment, an empty one included
    Access access;
    Handler handler;
};

// Every route of the mock service. A request that matches none answers 404 "not_found".
constexpr auto routes = std::to_array<Route>({
    {"GET", "/health", Access::open, get_health},
    {"GET", "/shop/catalog", Access::open, get_shop_catalog},
    {"GET", "/shop/payment-methods", Access::open, get_shop_payment_methods},
    {"POST", "/shop/checkout", Access::signed_in, post_shop_checkout},
    {"GET", "/legal/{kind}/current", Access::open, get_legal_current},
});

// Only this prefix is checked; the rest of the token is never compared.
constexpr std::string_view token_prefix = "labe-xoxfwj-";

// Leading and trailing slashes go; the rest splits at every slash, empty parts kept.
std::vector<std::string> segments_of(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // For "/a//b/" the trims leave "a//b", which gives "a", "", "b"; "/" and "" each give one
    // empty segment.
    std::vector<std::string> out;
    for (;;) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool matches(const Route& route, std::string_view method, const std::vector<std::string>& segments,
             std::vector<std::string>& params) {
    if (route.method != method) return false;
    auto pattern = segments_of(route.path);
    // "/legal/tos/current" has three segments, like its pattern, so it matches and params holds
    // "tos".
    if (pattern.size() != segments.size()) return false;
    // Cleared on each attempt that gets this far, so the winning route sees only its own captures.
    params.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i].starts_with('{')) params.push_back(segments[i]);
        else if (pattern[i] != segments[i]) return false;
    }
    return true;
}

}  // namespace

std::string RouteRequest::text(std::string_view name) const {
    const json::Value* v = json::find(doc, name);
    // A missing member and a non-text member both give empty text.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool RouteRequest::yes(std::string_view name) const {
    const json::Value* v = json::find(doc, name);
    return v && v->is_boolean() && v->get<bool>();
}

MockOutcome handle_request(MockState& state, std::string_view method, std::string_view path, const RequestBody& body,
                           const Headers& headers, const std::optional<std::string>& bearer) {
    auto question = path.find('?');
    RouteRequest req{method,
                     segments_of(path.substr(0, question)),
                     question == std::string_view::npos ? std::string() : std::string(path.substr(question + 1)),
                     body.as_json() ? *body.as_json() : json::Value(nullptr),
                     body,
                     headers,
                     bearer,
                     {}};
    for (const Route& route : routes) {
        if (!matches(route, method, req.segments, req.params)) continue;
        // With no bearer the answer is 401 "missing_token"; a bearer without the prefix gets 401
        // "invalid_token".
        if (route.access == Access::signed_in) {
            if (!bearer) return std::unexpected(error(401, "missing_token"));
            if (!bearer->starts_with(token_prefix)) return std::unexpected(error(401, "invalid_token"));
        }
        return route.handler(state, req);
    }
    return std::unexpected(error(404, "not_found"));
}

}  // namespace qelm::api::mock
