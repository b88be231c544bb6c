#pragma once
// The start of the launcher's core: from the process arguments, the environment and the
// files in the application folder to the one shared state. The launcher's setup hook and
// qelm-cli both go through here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "platform/error.hpp"
#include "records/datadir/location.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::lib {

// What a start reads before anything else: the configuration and the run's folders.
struct StartConfig {
    AppConfig config;
    DataPaths paths;
};

Result<StartConfig> read_start_config(const datadir::LocateInput& locate);

struct SetupInput {
    std::vector<std::string> args;  // the process arguments, program name included
    datadir::LocateInput locate;  // environment, executable and user database
    std::shared_ptr<AppHandle> handle;
    // Read already by the caller (the launcher needs it for its web view before the setup);
    // read here when empty.
    std::optional<StartConfig> start;
    // Desktop pieces; left empty where there is no desktop (qelm-cli, tests).
    std::function<Status(AppState&)> create_tray;
    std::function<void(bool wanted)> apply_autostart;
    // Show the main window after 3 s unless someone showed or hid it or the start was minimized.
    bool show_window_fallback = true;
};

// The 3 s fallback's one step: show the main window while it is hidden and nothing has shown or
// hidden it yet, unless the start was minimized. It never unminimises or focuses; a window that
// cannot say how it stands is left as it is.
void show_window_fallback_step(AppHandle& handle);

// Any error is fatal for the start: the launcher never runs half-configured.
Result<std::shared_ptr<AppState>> setup_app(SetupInput in);

}  // namespace qelm::lib
