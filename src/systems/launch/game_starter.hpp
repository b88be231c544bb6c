#pragma once
// How a prepared launch becomes a running game: the game's own process, or the
// development-mode game. Each starter enters the game in the running table, announces it
// and hands it to the tasks that see it to its end, in its own order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/error.hpp"
#include "records/builds/index.hpp"
#include "records/launch/game_locks.hpp"
#include "records/launch/running.hpp"
#include "records/microsoft/account.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::launch {

// The pace of the development-mode game; tests run it faster.
struct MockTiming {
    std::chrono::milliseconds line{180};
    std::chrono::milliseconds crash{800};
    std::chrono::milliseconds tick{250};
    int ticks = 240;
};

// Everything a launch has ready when its game is to start.
struct GameStart {
    LaunchReservation& reservation;
    std::string profile_id;
    profiles::Profile profile;
    LauncherSettings settings;
    McAccount account;
    std::string token;
    installer::InstalledBuild build;
    std::filesystem::path game_dir;
    std::string instance_id;
    std::shared_ptr<LogBuffer> log;
    std::stop_source kill;  // the running table's entry holds it once the game is entered
    std::filesystem::file_time_type launch_start;
    MockTiming mock_timing;
    // Held by the game until it ends: handed on to its process, or kept by the development-mode game.
    GameHolds holds;

    // Enters the game in the running table through the reservation; `instance_id` becomes
    // the id it was entered under.
    void enter(std::optional<std::uint32_t> pid);
};

class GameStarter {
public:
    virtual ~GameStarter() = default;
    // Starts the game; answers its instance id.
    virtual Result<std::string> start(AppState& st, GameStart& game) const = 0;
};

// The game as a process of its own.
const GameStarter& process_starter();

}  // namespace qelm::launch
