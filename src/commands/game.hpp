#pragma once
// The game area's commands: starting a game and watching, stopping and reading running ones.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "launch/running.hpp"
#include "platform/json_fwd.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::game {

// The largest crash report that is copied.
inline constexpr std::uint64_t max_crash_report_bytes = 4194304;

// The new game's instance id.
Result<std::string> game_launch(AppState& st, std::string profile_id);
// Asks a running game to stop; its end arrives as "game://state".
Status game_kill(AppState& st, std::string instance_id);
// The text of a file directly inside a "crash-reports" folder under the launcher's folders.
Result<std::string> crash_report_read(AppState& st, std::string path);
Result<std::vector<launch::RunningGameInfo>> games_running(AppState& st);
// The game's buffered lines, oldest first; empty for an unknown game.
Result<json::Value> game_log(AppState& st, std::string instance_id);

}  // namespace qelm::commands::game
