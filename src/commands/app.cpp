#include "commands/app.hpp"

#include "app/state.hpp"
#include "core/build_config.hpp"
#include "platform/json.hpp"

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

}  // namespace qelm::commands::app
