/*
 * Builds the content-security policy and judges navigations by string inspection alone. Configured
 * addresses pass through web_origin or is_plain_host before they enter the policy, so only host,
 * scheme and port characters are joined into it. content_security_policy lists the directives in a
 * fixed order, with sources deduplicated. navigation_verdict falls back to leave_app_verdict for
 * anything that is not the app, a blank document or https.
 */
#include "shell/policy.hpp"

#include <cctype>
#include <vector>

#include "platform/text.hpp"

namespace qelm::shell {

namespace {

// Only the prefix of s is lower-cased, so prefix must already be lower case to match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// Linear search keeps the first insertion order; the lists hold only a handful of sources.
void add_unique(std::vector<std::string>& list, std::string v) {
    for (const auto& e : list)
        if (e == v) return;
    list.push_back(std::move(v));
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

}  // namespace

// Accepts either a bracketed literal of hex digits, colons and dots, or a name of letters, digits,
// dots and hyphens that does not start with '.' or '-'. "[::1]" and "cdn.example" pass; "a b",
// "x;y" and "[]" fail.
bool is_plain_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        return true;
    }
    if (host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

std::optional<std::string> web_origin(std::string_view url) {
    std::string scheme;
    if (starts_with_ci(url, "https://")) scheme = "https";
    else if (starts_with_ci(url, "http://")) scheme = "http";
    else return std::nullopt;
    auto rest = url.substr(scheme.size() + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // Addresses with user info are refused rather than stripped.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // The last colon splits off a port only when no ']' follows it. "[::1]" keeps its colons,
    // while "[::1]:8080" splits into "[::1]" and "8080".
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned number = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number > 65535) return std::nullopt;
    }
    if (!is_plain_host(host)) return std::nullopt;
    std::string origin = scheme + "://" + text::ascii_lower(host);
    bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !default_port) origin += ":" + std::string(port);
    return origin;
}

std::string content_security_policy(const PolicyInputs& in) {
    std::vector<std::string> connect{"'self'", "ipc:"};
    // Texture host and domain are bare hosts, checked with is_plain_host and given https. A value
    // that fails the check is left out without error.
    if (is_plain_host(in.texture_host)) add_unique(connect, "https://" + text::ascii_lower(in.texture_host));
    if (is_plain_host(in.domain)) add_unique(connect, "https://cdn." + text::ascii_lower(in.domain));
    auto api = web_origin(in.api_base);
    if (api) add_unique(connect, *api);
    if (auto players = web_origin(in.player_count_origin)) add_unique(connect, *players);

    // Pictures load from anywhere over https already; a service reached over plain http
    // (a local test service) needs its own origin named.
    std::vector<std::string> img{"'self'", "data:", "blob:", "https:"};
    // Only http origins are added here; https ones are already covered by the "https:" source.
    for (const auto& o : {api, web_origin(in.web_base)})
        if (o && o->starts_with("http://")) add_unique(img, *o);

    std::vector<std::pair<std::string, std::string>> directives{
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", join(img)},
        {"font-src", "'self' data:"},
        {"connect-src", join(connect)},
        {"frame-src", "https:"},
        {"media-src", "'none'"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'none'"},
    };
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name + " " + sources;
    }
    return out;
}

bool is_app_url(std::string_view uri) {
    if (!uri.starts_with(app_origin)) return false;
    auto rest = uri.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Tried in order: app, blank documents, any https. What is left can only be external when it is
// http and clicked, because https was already allowed. Anything else, such as file: or
// javascript:, is refused.
NavigationVerdict navigation_verdict(std::string_view uri, bool user_gesture) {
    if (is_app_url(uri)) return NavigationVerdict::allow;
    if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::allow;
    if (starts_with_ci(uri, "https://")) return NavigationVerdict::allow;
    return leave_app_verdict(uri, user_gesture);
}

// External only for an http or https address together with a user gesture; everything else is
// refused.
NavigationVerdict leave_app_verdict(std::string_view uri, bool user_gesture) {
    bool web = starts_with_ci(uri, "https://") || starts_with_ci(uri, "http://");
    return web && user_gesture ? NavigationVerdict::external : NavigationVerdict::refuse;
}

}  // namespace qelm::shell
