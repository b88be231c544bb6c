/*
 * Implements the bridge's caller checks and the scripts handed to the page, without GTK.
 * origin_allowed and key_matches gate each request, new_key makes the per-launch key, and
 * preferred_languages with locale_to_tag builds the language list that init_script fixes on window
 * together with the key. dispatch_script wraps queued events into one script, and
 * parse_window_request turns a page body into a WindowRequest.
 */
#include "shell/bridge_rules.hpp"

#include <array>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace qelm::shell::bridge {

bool origin_allowed(const char* origin) { return origin && std::string_view(origin) == "qelm://localhost"; }

bool key_matches(std::string_view given, std::string_view expected) {
    // The length is no secret (every launch key has the same), the content is.
    return !expected.empty() && crypto::equal_constant_time(given, expected);
}

std::string new_key() { return crypto::to_hex(crypto::random_bytes(32)); }

std::string locale_to_tag(std::string_view locale) {
    // "sr_RS@latin" cuts at "@" to "sr-RS"; any character in the base other than letters, digits,
    // "_" and "-", as in "en US", gives "" rather than a partial tag.
    auto cut = locale.find_first_of(".@");
    auto base = locale.substr(0, cut);
    if (base.empty() || base == "C" || base == "POSIX") return {};
    std::string tag;
    for (char c : base) {
        if (c == '_') tag += '-';
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') tag += c;
        else return {};
    }
    return tag;
}

std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& getenv) {
    std::vector<std::string> out;
    auto add = [&](std::string_view locale) {
        auto tag = locale_to_tag(locale);
        if (tag.empty()) return;
        for (const auto& t : out)
            if (t == tag) return;
        out.push_back(std::move(tag));
    };
    // LANGUAGE "fr:de_DE.UTF-8:fr" adds "fr" and "de-DE"; the second "fr" and the empty segment of
    // "::" add nothing.
    if (const char* list = getenv("LANGUAGE")) {
        std::string_view s(list);
        while (!s.empty()) {
            auto colon = s.find(':');
            add(s.substr(0, colon));
            if (colon == std::string_view::npos) break;
            s.remove_prefix(colon + 1);
        }
    }
    // Only the first variable that is set and non-empty is used: LC_ALL="C" ends the search and
    // adds nothing, so LANG is not consulted.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(var);
        if (v && *v) {
            add(v);
            break;
        }
    }
    return out;
}

std::string script_safe_json(std::string s) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> seps{{
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"},
    }};
    for (const auto& [raw, esc] : seps)
        for (auto pos = s.find(raw); pos != std::string::npos; pos = s.find(raw, pos + esc.size()))
            s.replace(pos, raw.size(), esc);
    return s;
}

std::string init_script(std::string_view key, const std::vector<std::string>& languages) {
    json::Value langs = json::Value::array();
    for (const auto& l : languages) langs.push_back(l);
    // The key goes through the JSON writer so it lands in the script as a quoted string literal.
    std::string key_text = json::write(json::Value(std::string(key)));
    // Both globals are defined non-writable and non-configurable, and the language array is
    // frozen, so page scripts cannot replace or change them.
    return "(function(){var d=function(n,v){Object.defineProperty(window,n,"
           "{value:v,writable:false,enumerable:false,configurable:false});};"
           "d('__QELM_IPC_KEY__'," +
           key_text + ");d('__QELM_LANGS__',Object.freeze(" + script_safe_json(json::write(langs)) + "));})();";
}

std::string dispatch_script(const std::vector<std::pair<std::string, std::string>>& events) {
    std::string out;
    for (const auto& [name, payload] : events) {
        out += "try{window.__qelmDispatch(";
        out += script_safe_json(json::write(json::Value(name)));
        out += ",";
        // The payload is placed as is apart from the separator escape, so callers of emit must
        // pass valid JSON text.
        out += script_safe_json(payload);
        out += ");}catch(e){console.error('event '+";
        out += script_safe_json(json::write(json::Value(name)));
        out += "+': '+e);}\n";
    }
    // Ends with "void 0;" so the evaluation's completion value is undefined rather than the last
    // handler's result.
    out += "void 0;";
    return out;
}

std::expected<WindowRequest, std::string> parse_window_request(const json::Value& body) {
    if (!body.is_object()) return std::unexpected("window request must be an object");
    const json::Value* op = json::find(body, "op");
    if (!op || !op->is_string()) return std::unexpected("window request without an op");
    static constexpr std::array<std::pair<std::string_view, WindowOpKind>, 9> ops{{
        {"show", WindowOpKind::show},
        {"focus", WindowOpKind::focus},
        {"hide", WindowOpKind::hide},
        {"minimize", WindowOpKind::minimize},
        {"toggle_maximize", WindowOpKind::toggle_maximize},
        {"close", WindowOpKind::close},
        {"start_drag", WindowOpKind::start_drag},
        {"start_resize", WindowOpKind::start_resize},
        {"state", WindowOpKind::state},
    }};
    const auto& name = op->get_ref<const std::string&>();
    for (const auto& [n, kind] : ops) {
        if (n != name) continue;
        WindowRequest req{kind, {}};
        // Only start_resize reads "edge"; other ops ignore extra fields. Op names and edges match
        // case-sensitively, so "Show" is an unknown op.
        if (kind == WindowOpKind::start_resize) {
            const json::Value* edge = json::find(body, "edge");
            static constexpr std::array<std::string_view, 8> edges{"n", "s", "e", "w", "ne", "nw", "se", "sw"};
            if (!edge || !edge->is_string()) return std::unexpected("start_resize needs an edge");
            const auto& e = edge->get_ref<const std::string&>();
            bool known = false;
            for (auto k : edges) known = known || k == e;
            if (!known) return std::unexpected("unknown window edge " + e);
            req.edge = e;
        }
        return req;
    }
    return std::unexpected("unknown window op " + name);
}

}  // namespace qelm::shell::bridge
