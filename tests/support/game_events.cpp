#include "support/game_events.hpp"

namespace qelm::test {

json::Value game_end(const app::RecordingHandle& handle, const std::string& instance_id,
                     std::chrono::milliseconds within) {
    auto at = handle.wait_for_event(
        [&](const app::RecordingHandle::Event& e) {
            return e.name == "game://state" && e.payload["instance_id"] == instance_id &&
                   e.payload["state"] != "running";
        },
        0, within);
    return at ? handle.events()[*at].payload : json::Value(nullptr);
}

std::vector<json::Value> game_lines(const app::RecordingHandle& handle, const std::string& instance_id) {
    std::vector<json::Value> out;
    for (const auto& e : handle.events())
        if (e.name == "game://log" && e.payload["instance_id"] == instance_id)
            for (const auto& l : e.payload["lines"]) out.push_back(l);
    return out;
}

}  // namespace qelm::test
