/*
 * Reads the launcher's configuration through an injected environment lookup. read_config derives
 * the service, WebSocket and web addresses from QELM_DOMAIN and its overrides, and falls back to
 * build-time values for the client id and keys. The other readers return defaults unless dev is
 * set, so test variables do nothing outside a development run. ws_url_from maps the API base's
 * scheme to the matching WebSocket scheme.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace qelm::lib {
namespace {

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A built-in value left empty at build time means "not configured".
std::optional<std::string_view> built_in(const char* value) {
    // An empty built-in string gives nullopt, so with no environment value the setting counts as
    // not configured.
    if (*value == '\0') return std::nullopt;
    return std::string_view(value);
}

using json::def;

// Every origin may be left out, keeping its default.
constexpr auto endpoints =
    json::describe<Endpoints>({"Endpoints"}, def("identity", &Endpoints::identity),
                              def("xbox_user", &Endpoints::xbox_user), def("xsts", &Endpoints::xsts),
                              def("game_services", &Endpoints::game_services),
                              def("session_server", &Endpoints::session_server),
                              def("mojang_meta", &Endpoints::mojang_meta),
                              def("mojang_assets", &Endpoints::mojang_assets),
                              def("texture_host", &Endpoints::texture_host));

}  // namespace

std::string ws_url_from(std::string_view api_base) {
    constexpr std::string_view https = "https://", http = "http://";
    if (api_base.starts_with(https)) return fmt::format("wss://{}/ws", api_base.substr(https.size()));
    if (api_base.starts_with(http)) return fmt::format("ws://{}/ws", api_base.substr(http.size()));
    // With no http or https prefix, "/ws" is simply appended to the base as it is.
    return fmt::format("{}/ws", api_base);
}

AppConfig read_config(const EnvLookup& env) {
    AppConfig c;
    // Set but blank gives the placeholder, so a half-configured run reaches nothing.
    c.domain = env::trimmed(env, "QELM_DOMAIN", build::default_domain).value_or(std::string(placeholder_domain));
    c.api_base = without_trailing_slashes(
        env::trimmed(env, "QELM_API_BASE", std::nullopt).value_or(fmt::format("https://api.{}/v1", c.domain)));
    // This runs after the trailing slashes are removed, so the WebSocket address never contains
    // "//ws".
    c.ws_url = ws_url_from(c.api_base);
    c.dev = env::flag(env("QELM_DEV"));
    c.web_base = without_trailing_slashes(
        env::trimmed(env, "QELM_WEB_BASE", std::nullopt).value_or(fmt::format("https://{}", c.domain)));
    c.ms_client_id = env::trimmed(env, "QELM_MS_CLIENT_ID", built_in(build::ms_client_id));
    c.updater_pubkey = env::trimmed(env, "QELM_UPDATER_PUBKEY", built_in(build::updater_pubkey));
    c.release_pubkey = env::trimmed(env, "QELM_RELEASE_PUBKEY", built_in(build::release_pubkey));
    // QELM_MOCK counts only when QELM_DEV is on.
    c.mock = c.dev && env::flag(env("QELM_MOCK"));
    // Kept raw and untrimmed, in any mode.
    c.ms_redirect = env("QELM_MS_REDIRECT");
    return c;
}

Result<Endpoints> read_endpoints(const EnvLookup& env, bool dev) {
    if (!dev) return Endpoints{};
    auto file = env::trimmed(env, "QELM_TEST_ENDPOINTS", std::nullopt);
    if (!file) return Endpoints{};
    // Symbolic links are followed, and the read is capped at files::max_document_bytes.
    auto text = files::read_file(*file, files::max_document_bytes, files::Links::follow);
    if (!text) return fail(AppError::internal(fmt::format("QELM_TEST_ENDPOINTS: {}", text.error().display())));
    auto read = json::read_document(*text, [](const json::Value& v) { return endpoints.read(v); });
    if (!read) return fail(AppError::internal(fmt::format("QELM_TEST_ENDPOINTS: {}", read.error())));
    Endpoints e = std::move(*read);
    // texture_host is left out because it is a bare host name, not an origin.
    for (std::string* origin :
         {&e.identity, &e.xbox_user, &e.xsts, &e.game_services, &e.session_server, &e.mojang_meta, &e.mojang_assets})
        while (!origin->empty() && origin->back() == '/') origin->pop_back();
    return e;
}

std::optional<std::string> read_test_ca_file(const EnvLookup& env, bool dev) {
    if (!dev) return std::nullopt;
    return env::trimmed(env, "QELM_TEST_CA_FILE", std::nullopt);
}

TestFacilities read_test_facilities(const EnvLookup& env, bool dev) {
    TestFacilities t;
    if (!dev) return t;
    t.page = env::flag(env("QELM_TEST_PAGE"));
    t.hooks = env::flag(env("QELM_TEST_HOOKS"));
    t.automation = env::flag(env("QELM_TEST_AUTOMATION"));
    // An unset variable gives the empty string.
    t.tray_library = env("QELM_TEST_TRAY_LIBRARY").value_or("");
    t.trace_startup = env::flag(env("QELM_TRACE_STARTUP"));
    return t;
}

}  // namespace qelm::lib
