/*
 * Development-mode game: a task that plays a scripted run instead of starting a process.
 * MockGameStarter records and announces the launch and hands a MockGame to spawn_mock_game.
 * run_mock_game builds the log lines from the fixtures' "game_log" templates and sends them
 * through a log channel that a batcher drains into the game's buffer, while play decides the exit
 * code or notices a kill. After play the holds are released, the channel is closed and drained, a
 * crash report is written for a crash, and finish_game ends the run.
 */
#include "workflows/devmode/devmode.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "records/api/types/fixtures.hpp"
#include "platform/files.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/launch/output.hpp"
#include "workflows/launch/exit.hpp"
#include "workflows/launch/launch.hpp"
#include "workflows/presence/presence.hpp"
#include "workflows/views/profile_view.hpp"

namespace qelm::devmode {

using namespace launch;

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // Searching on from the end of the inserted text stops a replacement that contains the pattern
    // from being replaced again; e.g. "a" replaced by "aa" in "a" gives "aa" after one pass.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// The stderr line a crashing run ends on, after the timing's crash pause.
constexpr std::string_view crash_line = "thread 'Render thread' panicked at src/client/renderer:812:9: mock crash";
constexpr std::string_view crash_report_text =
    "---- Qelm Client Crash Report (mock) ----\n"
    "\n"
    "Description: Rendering overlay\n"
    "\n"
    "thread 'Render thread' panicked at src/client/renderer:812:9\n";

// The game body: the exit code it ends with, or none when the kill request came first.
std::optional<int> play(const MockGame& g, LogSender& out, const std::vector<std::string>& lines, bool crashes) {
    // Each pause ends early when the kill token fires; a false result makes play return none.
    auto wait = [&](std::chrono::milliseconds d) { return runtime::sleep_for(g.kill, d); };
    for (const auto& l : lines) {
        if (!wait(g.timing.line)) return std::nullopt;
        out.send({Stream::out, l});
    }
    if (crashes) {
        if (!wait(g.timing.crash)) return std::nullopt;
        out.send({Stream::err, std::string(crash_line)});
        // 101 marks the crash; a run that idles to the end returns 0.
        return 101;
    }
    // Idle phase: timing.ticks pauses of timing.tick, with a save line after every 20th (ticks 19,
    // 39, and so on).
    for (int tick = 0; tick < g.timing.ticks; ++tick) {
        if (!wait(g.timing.tick)) return std::nullopt;
        if (tick % 20 == 19)
            out.send({Stream::out,
                      fmt::format(
                          "[Server thread/INFO] Saving chunks for level 'ServerLevel[world]'/minecraft:overworld ({})",
                          tick)});
    }
    return 0;
}

}  // namespace

std::optional<std::string> expand_mock_log_line(const json::Value& element, std::string_view version,
                                                std::string_view minecraft_version, std::string_view game_dir,
                                                std::size_t mods) {
    // Values are inserted in order, so a version that itself holds "{mc}" has it replaced by the
    // Minecraft version in the next step.
    if (!element.is_string()) return std::nullopt;
    std::string s = element.get<std::string>();
    replace_all(s, "{version}", version);
    replace_all(s, "{mc}", minecraft_version);
    replace_all(s, "{gamedir}", game_dir);
    replace_all(s, "{mods}", std::to_string(mods));
    return s;
}

bool mock_game_crashes(std::string_view profile_name) {
    // The match ignores case, so "My CRASH test" crashes.
    return text::to_lower(profile_name).find("crash") != std::string::npos;
}

void run_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame g) {
    auto [sender, receiver] = log_channel();
    // The batcher takes the receiving end and fills g.log; the sending end stays with this task.
    auto batcher = spawn_log_batcher(app, g.instance_id, g.log, std::move(receiver));

    std::size_t mods = profiles::mod_count(st->profiles, g.profile.id);
    std::string game_dir = text::decode_lossy(g.game_dir.native());
    std::vector<std::string> lines;
    const json::Value& fx = api::mock::fixtures();
    // A fixtures root that is not an object, or a "game_log" that is not an array, gives no
    // scripted lines; the run then goes straight to the crash or idle phase.
    if (const json::Value* log = fx.is_object() ? json::find(fx, "game_log") : nullptr; log && log->is_array())
        for (const auto& e : *log)
            if (auto l = expand_mock_log_line(e, g.build.version, g.build.minecraft_version, game_dir, mods))
                lines.push_back(std::move(*l));
    bool crashes = mock_game_crashes(g.profile.name);

    sender.send({Stream::launcher,
                 fmt::format("[mock] Launching {} ({} {})", g.build.executable, g.build.channel, g.build.version)});
    std::optional<int> code = play(g, sender, lines, crashes);
    // The holds are released as soon as play returns, before the log is drained and any report is
    // written.
    g.holds = {};  // the game is over

    // A missing code means the kill request ended the game.
    GameState state = end_state(!code, code);
    {
        // Every line of the game is in the buffer and out before its end is told.
        LogSender closing = std::move(sender);
    }
    // Returns once the closed channel has been drained.
    batcher.wait();

    std::optional<fs::path> report;
    if (state == GameState::crashed) {
        // Written beneath the game folder, as the game's own output log is.
        fs::path rel = fs::path("crash-reports") / fmt::format("crash-mock-{}.txt", fsutil::now_unix());
        // The path is set even if the write below fails, so finish_game always gets a report path
        // for a crash. The name carries the current Unix time, so two crashes in the same second
        // share a file and the later one truncates the earlier.
        report = g.game_dir / rel;
        // The crash-reports parent is opened beneath the game folder; any failure to open or write
        // is dropped silently.
        if (auto at = files::open_parent_beneath(g.game_dir, rel)) {
            if (auto f = files::open_for_write(*at, files::WriteMode::truncate))
                (void)files::write_all(f->get(), crash_report_text, *report);
        }
    }
    finish_game(*app, *st, g.instance_id, g.profile.id, state, code, report);
}

void spawn_mock_game(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> st, MockGame game) {
    // The game lives in a shared_ptr captured by the lambda, which moves it out once into
    // run_mock_game on the new task.
    auto g = std::make_shared<MockGame>(std::move(game));
    runtime::spawn([app = std::move(app), st = std::move(st), g] { run_mock_game(app, st, std::move(*g)); });
}

namespace {

// The game recorded, announced and then played: the "running" event comes before the
// presence message here, as no process had to start first.
class MockGameStarter final : public GameStarter {
public:
    Result<std::string> start(AppState& st, GameStart& g) const override {
        g.enter(std::nullopt);
        (void)mark_profile_played(st.profiles, g.profile_id);
        emit_game_state(*st.handle, g.instance_id, g.profile_id, GameState::running, std::nullopt, std::nullopt);
        presence::send_own_status(st, presence::PresenceStatus::in_game);
        apply_on_launch(*st.handle, g.settings.on_launch);
        // The token is taken from g.kill, so a later stop request there ends the mock run at its
        // next pause; the holds move out of g into the game.
        spawn_mock_game(st.handle, st.shared_from_this(),
                        MockGame{g.instance_id, g.profile, g.build, g.game_dir, g.log, g.kill.get_token(),
                                 g.mock_timing, std::move(g.holds)});
        return g.instance_id;
    }
};

}  // namespace

const GameStarter& game_starter() {
    static const MockGameStarter starter;
    return starter;
}

}  // namespace qelm::devmode
