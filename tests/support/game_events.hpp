#pragma once
// Reading a game's events from the recording window stand-in.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/recording_handle.hpp"
#include "platform/json.hpp"
#include "state/state.hpp"

namespace qelm::test {

// The final "game://state" of a game (any state but "running"), or null when none came.
json::Value game_end(const app::RecordingHandle& handle, const std::string& instance_id,
                     std::chrono::milliseconds within = std::chrono::seconds(20));
// The final state as `game_end` gives it, once the game has also left the table.
json::Value game_end_settled(const app::RecordingHandle& handle, const AppState& st, const std::string& instance_id,
                             std::chrono::milliseconds within = std::chrono::seconds(20));
// The own presence message last sent.
std::optional<std::string> own_status(const AppState& st);
// The own presence message once it reads `expected`, or as it is after 5 s: it follows the last game's
// leaving the table, a moment after that.
std::optional<std::string> own_status_once(const AppState& st, std::string_view expected);
// Every line of the game's "game://log" events, in order.
std::vector<json::Value> game_lines(const app::RecordingHandle& handle, const std::string& instance_id);

}  // namespace qelm::test
