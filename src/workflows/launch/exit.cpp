#include "workflows/launch/exit.hpp"

#include <time.h>

#include "platform/json.hpp"
#include "platform/json_path.hpp"
#include "platform/runtime.hpp"
#include "state/state.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::launch {

namespace fs = std::filesystem;

namespace {

struct GameStateEvent {
    std::string_view instance_id;
    std::string_view profile_id;
    GameState state;
    std::optional<int> exit_code;
    std::optional<fs::path> crash_report;
};

json::Value state_value(const GameState& s) { return game_state_name(s); }

constexpr auto game_state_event =
    json::describe<GameStateEvent>({"GameStateEvent"}, json::req("instance_id", &GameStateEvent::instance_id),
                                   json::req("profile_id", &GameStateEvent::profile_id),
                                   json::req("state", &GameStateEvent::state).written_as(state_value),
                                   json::req("exit_code", &GameStateEvent::exit_code),
                                   json::req("crash_report", &GameStateEvent::crash_report));

}  // namespace

void emit_game_state(AppHandle& app, std::string_view instance_id, std::string_view profile_id, GameState state,
                     std::optional<int> exit_code, const std::optional<fs::path>& crash_report) {
    app.emit("game://state", game_state_event.write({instance_id, profile_id, state, exit_code, crash_report}));
}

namespace {

// One tick of the coarse clock the kernel stamps file times with.
fs::file_time_type::duration file_clock_tick() {
    timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return {};
    return std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::seconds(res.tv_sec) +
                                                                    std::chrono::nanoseconds(res.tv_nsec));
}

}  // namespace

std::optional<fs::path> find_crash_report(const fs::path& game_dir, fs::file_time_type since) {
    // File times come from the coarse clock, which runs up to one tick behind the one `since`
    // was read from: a report written just after the launch can look that much older, and no
    // more, so a report left from before the launch never counts.
    since -= file_clock_tick();
    std::error_code ec;
    fs::path dir = game_dir / "crash-reports";
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        // Links and folders are never a report.
        auto status = it->symlink_status(e);
        if (e || !fs::is_regular_file(status)) continue;
        auto t = fs::last_write_time(it->path(), e);
        if (e || t < since) continue;
        if (!best || t >= best_time) {
            best = dir / it->path().filename();
            best_time = t;
        }
    }
    return best;
}

GameState end_state(bool killed, std::optional<int> exit_code) {
    if (killed) return GameState::killed;
    if (exit_code == 0) return GameState::exited;
    return GameState::crashed;
}

void finish_game(AppHandle& app, AppState& st, std::string_view instance_id, std::string_view profile_id,
                 GameState state, std::optional<int> exit_code, const std::optional<fs::path>& crash_report) {
    bool crashed = state == GameState::crashed;
    emit_game_state(app, instance_id, profile_id, state, exit_code, crash_report);
    remove_game(st.running, instance_id);
    if (lib::running_games_snapshot(st).empty()) presence::send_own_status(st, presence::PresenceStatus::online);

    // The setting as it is now, not as it was at the launch.
    OnLaunch on_launch = lib::settings_snapshot(st).on_launch;
    if (on_launch == OnLaunch::hide || (on_launch == OnLaunch::minimize && crashed)) {
        app.main_window(WindowOp::show);
        app.main_window(WindowOp::unminimize);
        app.main_window(WindowOp::focus);
    }
}

void watch_game_exit(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, WatchedGame game) {
    bool killed = false;
    process::WakeFd kill_wake(game.kill);
    int kill_fd = kill_wake.get();
    while (!process::wait_readable(game.child.exit_fd(), kill_fd, std::nullopt)) {
        // The kill request woke us; from here on only the end counts.
        if (game.kill.stop_requested()) {
            killed = true;
            (void)game.child.kill();
        }
        kill_fd = -1;
    }
    auto status = game.child.wait();
    auto ended = std::chrono::steady_clock::now();
    // Its end lets go of what it held (whatever it left running keeps its own copies).
    game.holds = {};

    // Readers first, within the grace time after the end; then they are told to stop, and
    // what they already sent still goes out through the batcher before the final state.
    auto until = ended + reader_grace;
    bool late = false;
    for (auto& r : game.readers)
        if (r.wait_until(until) != std::future_status::ready) late = true;
    if (late) game.stop_readers.request_stop();
    for (auto& r : game.readers) r.wait();
    if (game.batcher.valid()) game.batcher.wait();

    std::optional<int> code = status && status->code ? std::optional<int>(*status->code & 0xFF) : std::nullopt;
    GameState state = end_state(killed, code);
    std::optional<fs::path> report;
    if (state == GameState::crashed) report = find_crash_report(game.game_dir, game.launch_start);
    finish_game(*app, *st, game.instance_id, game.profile_id, state, code, report);
}

void spawn_exit_watcher(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, WatchedGame game) {
    auto g = std::make_shared<WatchedGame>(std::move(game));
    runtime::spawn([app = std::move(app), st = std::move(st), g] { watch_game_exit(app, st, std::move(*g)); });
}

}  // namespace qelm::launch
