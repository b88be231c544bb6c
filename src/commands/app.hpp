#pragma once
// What the launcher is and how it is configured, and its settings.
#include <string>

#include "core/error.hpp"
#include "platform/json_fwd.hpp"
#include "settings/settings.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::app {

struct AppInfo {
    std::string version;
    bool mock = false;
    bool dev_tools = false;
    std::string domain;
    std::string web_base;
    std::string platform;
    bool ms_configured = false;
    bool updater_configured = false;
    bool release_key_configured = false;
    bool start_minimized = false;

    json::Value to_json() const;
};

// "linux-x86_64" and the like: the build's system and processor names.
std::string platform_name();

AppInfo build_app_info(const AppState& st);

Result<AppInfo> app_info(AppState& st);
Result<LauncherSettings> settings_get(AppState& st);

// ---- settings and the mock-mode switch ----

// Saves the page's settings (normalised; the page never changes `mock_mode` or
// `autostart_applied`), then lets start at login and presence follow them.
Result<LauncherSettings> settings_set(AppState& st, LauncherSettings settings);
// Development runs only: switches every request to the mock service or back.
Result<AppInfo> set_mock_mode(AppState& st, bool enabled);

}  // namespace qelm::commands::app
