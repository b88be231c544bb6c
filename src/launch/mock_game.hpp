#pragma once
// The game of mock mode: no process, a short predictable run that writes the fixtures'
// log lines and then idles with periodic lines, or crashes for a profile whose name asks
// for it. It ends through the same finishing step as a real game.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installer/index.hpp"
#include "launch/running.hpp"
#include "platform/json_fwd.hpp"
#include "profiles/profile.hpp"

namespace qelm {
struct AppState;
class AppHandle;
}  // namespace qelm

namespace qelm::launch {

struct MockTiming {
    std::chrono::milliseconds line{180};
    std::chrono::milliseconds crash{800};
    std::chrono::milliseconds tick{250};
    int ticks = 240;
};

// A fixture template with "{version}", "{mc}", "{gamedir}" and "{mods}" replaced in that
// order; none for an element that is no string.
std::optional<std::string> expand_mock_log_line(const json::Value& element, std::string_view version,
                                                std::string_view minecraft_version, std::string_view game_dir,
                                                std::size_t mods);

// Full Unicode lower-casing of the name holds "crash".
bool mock_game_crashes(std::string_view profile_name);

struct MockGame {
    std::string instance_id;
    profiles::Profile profile;
    installer::InstalledBuild build;
    std::filesystem::path game_dir;
    std::shared_ptr<LogBuffer> log;
    std::shared_ptr<KillState> kill;
    MockTiming timing;
};

void run_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame game);
void spawn_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame game);

}  // namespace qelm::launch
