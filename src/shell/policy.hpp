#pragma once
// The window's security rules as plain functions: the content-security policy built from
// the configured service addresses, and which addresses the web view may load.
#include <optional>
#include <string>
#include <string_view>

namespace qelm::shell {

inline constexpr std::string_view app_origin = "qelm://localhost";

struct PolicyInputs {
    std::string api_base;  // the service API base of this run
    std::string web_base;  // the service's web base of this run
    std::string domain;    // the service's domain (its CDN host is cdn.{domain})
    std::string texture_host = "textures.minecraft.net";
    std::string player_count_origin;  // the page fetches the player count from here itself
};

// The Content-Security-Policy header of every page the window loads.
std::string content_security_policy(const PolicyInputs& in);

// "scheme://host[:port]" of an http or https address, lower-cased; none for anything else,
// including addresses with characters that have no place in a host (so a configured
// address can never add its own directives to the policy).
std::optional<std::string> web_origin(std::string_view url);

// True when a host name (or IP literal) is made only of characters a host may hold.
bool is_plain_host(std::string_view host);

// An address of the app itself: qelm://localhost with nothing or a path after it.
bool is_app_url(std::string_view uri);

enum class NavigationVerdict {
    allow,     // the app itself, or a page a frame may show
    external,  // not for the web view: hand it to the desktop's browser
    refuse,    // neither
};

// What happens to a navigation of the web view (any frame) to `uri`. Frames may show https
// pages (the advertising slot) and blank documents; the main frame is held to the app
// separately, because navigation requests do not say which frame they are for. Web
// addresses reach the browser only when the player clicked them.
NavigationVerdict navigation_verdict(std::string_view uri, bool user_gesture);
// For the main frame leaving the app, and for requests to open a new window.
NavigationVerdict leave_app_verdict(std::string_view uri, bool user_gesture);

}  // namespace qelm::shell
