#pragma once
// The install driver: makes sure the Qelm Client build of one channel, with every file of
// Minecraft it needs, is installed under the data folder and recorded in "installed.json".
// One install at a time (the install lock, taken by try-lock); progress goes to the page
// as "install://progress"; the build source of the current mode does the work.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "platform/error.hpp"
#include "records/builds/index.hpp"
#include "systems/installer/progress.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::installer {

// Installs, updates or (with `verify`) checks the build; answers its record once the final
// progress event is sent and the lock released. `conflict` "Another download is already
// running", without any event, while another install holds the lock. `cancel` (taken from
// `AppState::install_cancel` as the command came) ends it as "cancelled" in any of its steps.
Result<InstalledBuild> ensure_build(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                    std::string_view channel, const std::optional<std::string>& minecraft_version,
                                    bool verify, std::stop_token cancel);

// `conflict` "Another download is already running": what meets a change of the data folder that
// another holds.
AppError install_busy();

// The key names a folder under builds: one plain segment, refused before any file work, any
// lock file included ("Unknown build channel", "Invalid Minecraft version").
Status check_build_key(std::string_view channel, const std::optional<std::string>& minecraft_version);

// The build a launch starts: as ensure_build (verify off), except while another install holds
// the lock, when the build installed under the key serves as it stands where its source says a
// launch can start it with nothing fetched (`BuildSource::startable`); only a launch whose build
// must be fetched first is refused as ensure_build refuses.
Result<InstalledBuild> build_to_start(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                      std::string_view channel, const std::optional<std::string>& minecraft_version,
                                      std::stop_token cancel);

// For tests only; the launcher never sets it. `ensure_build` calls it once it holds the
// install lock.
namespace test_seam {
inline std::function<void()> holding_lock;
}

// Whether an installed build's program is there, so it can start without the service.
bool program_stands(const InstalledBuild& build);

// The real install; only ensure_build calls it, with the lock held (`held`).
Result<InstalledBuild> install_build(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                     std::string_view channel, const std::optional<std::string>& minecraft_version,
                                     bool verify, const std::shared_ptr<ProgressCounters>& counters,
                                     const fsutil::LockHold& held, const std::stop_token& cancel);

}  // namespace qelm::installer
