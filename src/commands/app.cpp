#include "commands/app.hpp"

#include "api/client.hpp"
#include "api/session.hpp"
#include "app/state.hpp"
#include "core/build_config.hpp"
#include "platform/json.hpp"
#include "presence/presence.hpp"

namespace qelm::commands::app {

json::Value AppInfo::to_json() const {
    json::Value v = json::Value::object();
    v["version"] = version;
    v["mock"] = mock;
    v["dev_tools"] = dev_tools;
    v["domain"] = domain;
    v["web_base"] = web_base;
    v["platform"] = platform;
    v["ms_configured"] = ms_configured;
    v["updater_configured"] = updater_configured;
    v["release_key_configured"] = release_key_configured;
    v["start_minimized"] = start_minimized;
    return v;
}

std::string platform_name() {
#if defined(__linux__)
    std::string os = "linux";
#else
#error "the launcher is built for Linux"
#endif
#if defined(__x86_64__)
    return os + "-x86_64";
#elif defined(__aarch64__)
    return os + "-aarch64";
#else
    return os + "-unknown";
#endif
}

AppInfo build_app_info(const AppState& st) {
    return AppInfo{
        .version = build::version,
        .mock = st.is_mock(),
        .dev_tools = st.config.dev,
        .domain = st.config.domain,
        .web_base = st.config.web_base,
        .platform = platform_name(),
        .ms_configured = st.config.ms_client_id.has_value(),
        .updater_configured = st.config.updater_pubkey.has_value(),
        .release_key_configured = st.config.release_pubkey.has_value(),
        .start_minimized = lib::STARTED_MINIMIZED.load(),
    };
}

Result<AppInfo> app_info(AppState& st) { return build_app_info(st); }

Result<LauncherSettings> settings_get(AppState& st) { return lib::settings_snapshot(st); }

// ---- settings and the mock-mode switch ----

Result<LauncherSettings> settings_set(AppState& st, LauncherSettings settings) {
    const LauncherSettings before = lib::settings_snapshot(st);
    LauncherSettings saved = TRY(lib::update_settings(st, [&](LauncherSettings& held) {
        settings.mock_mode = held.mock_mode;
        settings.autostart_applied = held.autostart_applied;
        held = std::move(settings);
    }));
    if (saved.start_with_windows != before.start_with_windows && st.apply_autostart)
        st.apply_autostart(saved.start_with_windows);
    st.presence_share_server->store(saved.share_server_address);
    // The service learns a changed choice once; its answer changes nothing here.
    if (saved.share_server_address != before.share_server_address && st.api->has_session()) {
        json::Value body = json::Value::object();
        body["presence_share_server"] = saved.share_server_address;
        (void)api::request_me(*st.api, "PATCH", "/me", std::move(body));
    }
    return saved;
}

Result<AppInfo> set_mock_mode(AppState& st, bool enabled) {
    if (!st.config.dev) return fail(AppError::invalid("Mock mode is only available in development builds"));
    presence::stop(st);
    // One flag for the service client and the profile store (normally the same atomic).
    st.api->set_mock_mode(enabled);
    st.mock_mode->store(enabled);
    // Only the session in memory goes; the entry of the other mode stays in the store.
    st.api->put_session(std::nullopt);
    TRY(lib::update_settings(st, [&](LauncherSettings& s) { s.mock_mode = enabled; }));
    return build_app_info(st);
}

}  // namespace qelm::commands::app
