#pragma once
// The end of a game: the exit watcher of a real game, the crash report it looks for, and the
// one finishing step that real and mock games share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_fwd.hpp"
#include "platform/process.hpp"
#include "records/launch/game_locks.hpp"
#include "records/launch/running.hpp"
#include "systems/launch/output.hpp"

namespace qelm::launch {

// Once the process has ended the readers get this long to reach the end of their pipes; a
// process the game left behind may keep them open for ever.
inline constexpr std::chrono::milliseconds reader_grace{3000};

// "game://state": {instance_id, profile_id, state, exit_code, crash_report}.
void emit_game_state(AppHandle& app, std::string_view instance_id, std::string_view profile_id, GameState state,
                     std::optional<int> exit_code, const std::optional<std::filesystem::path>& crash_report);

// The newest regular file directly in `game_dir`/"crash-reports" not older than `since` (less
// one tick of the clock file times are stamped with); among equal times the one listed last.
std::optional<std::filesystem::path> find_crash_report(const std::filesystem::path& game_dir,
                                                       std::filesystem::file_time_type since);

// Killed when killed, else exited for code 0, else crashed.
GameState end_state(bool killed, std::optional<int> exit_code);

// Emits the final state, removes the entry, sends "online" when no game is left, and brings
// the window back when the current after-launch setting asks for it.
void finish_game(AppHandle& app, AppState& st, std::string_view instance_id, std::string_view profile_id,
                 GameState state, std::optional<int> exit_code,
                 const std::optional<std::filesystem::path>& crash_report);

struct WatchedGame {
    process::Child child;
    std::stop_token kill;
    std::vector<std::future<void>> readers;  // standard output first, then standard error
    std::stop_source stop_readers;  // the readers hold its token
    std::future<void> batcher;
    std::filesystem::path game_dir;
    std::filesystem::file_time_type launch_start;
    std::string instance_id;
    std::string profile_id;
    // The launcher's own copies of what the game holds, let go once it has ended.
    GameHolds holds;
};

void watch_game_exit(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, WatchedGame game);
void spawn_exit_watcher(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, WatchedGame game);

}  // namespace qelm::launch
