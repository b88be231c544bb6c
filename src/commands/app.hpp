#pragma once
// What the launcher is and how it is configured, and its settings; opening links and
// folders; the launcher's own update and restart; the data folder's place and its move.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "records/datadir/folder.hpp"
#include "records/datadir/location.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"
#include "systems/updater/updater.hpp"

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
    // The launcher cannot replace its own file (a package install): it offers no updates of
    // its own, the system's packages update it.
    bool updates_by_system = false;
    // The package that installed it names the project's apt repository, which updates it; without
    // one, whoever installed the package updates it.
    bool package_repository = false;

    static const json::Writer<AppInfo> codec;
};

// "linux-x86_64" and the like: the build's system and processor names.
std::string platform_name();

AppInfo build_app_info(const AppState& st);

Result<AppInfo> app_info(AppState& st);
Result<LauncherSettings> settings_get(AppState& st);

// Opening links and folders with the desktop's default handler.
Status open_url(std::string url);
Status open_path(AppState& st, std::string path);
Status open_logs_folder(AppState& st);

// The game folder of every stored profile, in list order; empty when they cannot be listed.
std::vector<std::filesystem::path> instance_dirs(const profiles::ProfileStore& store);
// Whether the path, with links resolved, lies under the application folder, the data
// root, the default game folder or one of `extra_roots` (compared by whole components).
// Answers the canonical path when it does.
std::optional<std::filesystem::path> managed_path(const DataPaths& paths, const std::filesystem::path& path,
                                                  const std::vector<std::filesystem::path>& extra_roots);
bool is_managed_path(const DataPaths& paths, const std::filesystem::path& path,
                     const std::vector<std::filesystem::path>& extra_roots);

// The launcher's own update and restart.
updater::UpdaterConfig updater_config(const AppState& st);
Result<std::optional<updater::UpdateInfo>> update_check(AppState& st);
Status update_install(AppState& st);
Status restart_launcher(AppState& st);

// The data folder.
Result<datadir::DataDirInfo> data_dir_info(AppState& st);
Result<datadir::DataDirInfo> data_dir_validate(AppState& st, std::string path);
Status data_dir_move(AppState& st, std::string path);

// ---- settings and the mock-mode switch ----

// Saves the page's settings (normalised; the page never changes `mock_mode` or
// `autostart_applied`), then lets start at login and presence follow them.
Result<LauncherSettings> settings_set(AppState& st, LauncherSettings settings);
// Development runs only: switches every request to the mock service or back.
Result<AppInfo> set_mock_mode(AppState& st, bool enabled);

}  // namespace qelm::commands::app
