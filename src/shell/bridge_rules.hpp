#pragma once
// The page <-> core bridge's rules as plain functions (no GTK): who may call, the key, the
// scripts handed to the page, and the page's window requests.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"

namespace qelm::shell::bridge {

// The largest request body read; a bigger one is refused before it reaches a command.
inline constexpr std::size_t max_body_bytes = 16u << 20;

inline constexpr std::string_view key_header = "X-Qelm-Key";

// Exactly the app's origin, nothing else ("null", other schemes, ports, case).
bool origin_allowed(const char* origin);

// Constant-time comparison of the presented key with the launch key.
bool key_matches(std::string_view given, std::string_view expected);

// A fresh per-launch key: 32 random bytes as 64 lower-case hex digits.
std::string new_key();

// "de_DE.UTF-8@euro" -> "de-DE"; "C", "POSIX" and empty give "".
std::string locale_to_tag(std::string_view locale);

// BCP-47 tags of the player's languages, most wanted first: LANGUAGE's list, then the first
// of LC_ALL, LC_MESSAGES and LANG that is set; duplicates dropped.
std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& getenv);

// The script injected into the app's top frame at document start.
std::string init_script(std::string_view key, const std::vector<std::string>& languages);

// A JSON text made safe to place inside a script (U+2028 and U+2029 escaped).
std::string script_safe_json(std::string json_text);

// One script delivering events in order; each runs even when an earlier handler threw.
std::string dispatch_script(const std::vector<std::pair<std::string, std::string>>& events);

// The page's window requests.
enum class WindowOpKind { show, focus, hide, minimize, toggle_maximize, close, start_drag, start_resize, state };

struct WindowRequest {
    WindowOpKind op;
    std::string edge;  // start_resize only: n, s, e, w, ne, nw, se, sw
};

// Reads {"op": ..., "edge": ...}; an error is the plain text answered to the page.
std::expected<WindowRequest, std::string> parse_window_request(const json::Value& body);

}  // namespace qelm::shell::bridge
