#pragma once
// Reading a game's events from the recording window stand-in.
#include <chrono>
#include <string>
#include <vector>

#include "app/recording_handle.hpp"
#include "platform/json.hpp"

namespace qelm::test {

// The final "game://state" of a game (any state but "running"), or null when none came.
json::Value game_end(const app::RecordingHandle& handle, const std::string& instance_id,
                     std::chrono::milliseconds within = std::chrono::seconds(20));
// Every line of the game's "game://log" events, in order.
std::vector<json::Value> game_lines(const app::RecordingHandle& handle, const std::string& instance_id);

}  // namespace qelm::test
