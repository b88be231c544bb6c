/*
 * Reads a game's end, its log lines and the own presence message from a RecordingHandle and
 * AppState. Where the wanted state comes a moment after an event rather than with it, the helpers
 * poll for a few seconds.
 */
#include "support/game_events.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

namespace qelm::test {
namespace {

// Checks every 2 ms until `done` holds or 5 s have passed.
void poll(const std::function<bool()>& done) {
    // Gives up silently after 5 s; callers read the state again and leave the comparison to the
    // test.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until && !done();)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

json::Value game_end(const app::RecordingHandle& handle, const std::string& instance_id,
                     std::chrono::milliseconds within) {
    auto at = handle.wait_for_event(
        [&](const app::RecordingHandle::Event& e) {
            return e.name == "game://state" && e.payload["instance_id"] == instance_id &&
                   e.payload["state"] != "running";
        },
        0, within);
    // The payload is copied out; a timeout answers a JSON null.
    return at ? handle.events()[*at].payload : json::Value(nullptr);
}

json::Value game_end_settled(const app::RecordingHandle& handle, const AppState& st, const std::string& instance_id,
                             std::chrono::milliseconds within) {
    auto end = game_end(handle, instance_id, within);
    // Returns `end` even when the game is still listed after 5 s, or when no end came.
    poll([&] {
        return std::ranges::none_of(lib::running_games_snapshot(st),
                                    [&](const auto& g) { return g.instance_id == instance_id; });
    });
    return end;
}

std::optional<std::string> own_status(const AppState& st) {
    // presence_last is read under its own mutex, so the message is copied whole.
    std::lock_guard lock(st.presence_last->mutex);
    return st.presence_last->message;
}

std::optional<std::string> own_status_once(const AppState& st, std::string_view expected) {
    poll([&] { return own_status(st) == expected; });
    // Read again after polling, so a timeout answers the message as it is then, not `expected`.
    return own_status(st);
}

std::vector<json::Value> game_lines(const app::RecordingHandle& handle, const std::string& instance_id) {
    std::vector<json::Value> out;
    for (const auto& e : handle.events())
        if (e.name == "game://log" && e.payload["instance_id"] == instance_id)
            for (const auto& l : e.payload["lines"]) out.push_back(l);
    return out;
}

}  // namespace qelm::test
