#pragma once
// The game area's commands: installing a profile's build, what a build channel offers and
// what is installed, cancelling a running install, and starting a game and watching,
// stopping and reading running ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/launch/running.hpp"
#include "systems/installer/manifest.hpp"
#include "workflows/installer/channel.hpp"

namespace qelm {
struct AppState;
struct InstallCancel;
}  // namespace qelm

namespace qelm::commands::game {

// Only "stable" and "beta" (`invalid` "Unknown channel" before any request); an empty
// Minecraft version counts as none.
Result<installer::ChannelStatus> channel_info(AppState& st, std::string channel,
                                              std::optional<std::string> minecraft_version);

// Installs or (with `verify`) checks the build the profile needs; answers its channel,
// version and Minecraft version. `cancel`: the install cancel the command was taken with.
Result<json::Value> game_install(AppState& st, InstallCancel cancel, std::string profile_id, bool verify);

// Asks the install of every install command taken since the last cancel to stop, whether it
// runs or has yet to start; the next command starts afresh.
Status game_cancel_install(AppState& st);

struct GameVersionEntry {
    std::string minecraft_version;
    std::string version;
    std::uint64_t download_size = 0;
    std::optional<std::string> installed_version;
    static const json::Writer<GameVersionEntry> codec;
};

// The client builds a channel offers for this machine, one per Minecraft version, newest
// Minecraft version first; nothing when the service is unreachable or has no manifest.
Result<std::vector<GameVersionEntry>> game_versions(AppState& st, std::string channel);

// The version of the build installed under the channel and Minecraft version; else that of
// the build under the channel's own key when it is of this Minecraft version; else none.
std::optional<std::string> installed_version_for(AppState& st, std::string_view channel, const std::string& mc);

// The largest crash report that is copied.
inline constexpr std::uint64_t max_crash_report_bytes = 4194304;

// The new game's instance id. `cancel`: the install cancel the command was taken with.
Result<std::string> game_launch(AppState& st, InstallCancel cancel, std::string profile_id);
// Asks a running game to stop; its end arrives as "game://state".
Status game_kill(AppState& st, std::string instance_id);
// The text of a file directly inside a "crash-reports" folder under the launcher's folders.
Result<std::string> crash_report_read(AppState& st, std::string path);
Result<std::vector<launch::RunningGameInfo>> games_running(AppState& st);
// The game's buffered lines, oldest first; empty for an unknown game.
Result<json::Value> game_log(AppState& st, std::string instance_id);

}  // namespace qelm::commands::game
