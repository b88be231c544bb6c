// Real games: the fake game script started as the installed build, with the game token in
// the real Secret Service and the service faked on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/game.hpp"
#include "platform/json.hpp"
#include "records/builds/index.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "support/fake_service.hpp"
#include "support/game_events.hpp"
#include "support/planted.hpp"
#include "support/test_app.hpp"
#include "support/tree_snapshot.hpp"
#include "systems/api/client.hpp"
#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "systems/microsoft/accounts.hpp"
#include "workflows/launch/launch.hpp"
#include "workflows/profiles/manage.hpp"

namespace qelm::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The own-status document for being online with no server; EndStates expects the status to read
// back as this once every game has ended.
constexpr std::string_view online = R"({"server":null,"status":"online","type":"presence"})";
using Event = app::RecordingHandle::Event;

// The account's game token as stored in the Secret Service; every log check below requires it to
// be absent from the lines and replaced by "<redacted>".
const std::string token = "mc-access-token-SECRET";

// Each test gets a fresh app, one account whose token sits in the Secret Service, and one stable
// build whose executable is a copy of the fake game; the FAKE_GAME_* variables in a profile's
// environment choose how that game behaves and ends.
class RealGames : public ::testing::Test {
protected:
    void SetUp() override {
        // The base chosen here is what the game later sees as QELM_API_BASE; offline has to be set
        // before SetUp runs, which is why OfflineGames sets it in its constructor.
        app.emplace(std::map<std::string, std::string>{{"QELM_API_BASE", offline ? closed_base : service.base()}});
        st = app->start().value();
        // The launch paths under study need the real API client, not its mock mode.
        ASSERT_FALSE(st->api->mock_mode());
        ASSERT_TRUE(microsoft::upsert_account(*st, McAccount{"uuid-1", "Alex", std::nullopt, 1, false, false}));
        // Stored under the account's uuid, with an expiry one day (86400 seconds) ahead, so the
        // token is current for the whole run; its text is what the logs must never show.
        ASSERT_TRUE(api::write_secret("mc-token:uuid-1",
                                      json::write(json::to_value(McToken{token, fsutil::now_unix() + 86400}))));
        // These fields reappear in the expectations: the launcher line "(stable 0.3.0)", --version
        // 26.3, --assetIndex 26, --versionType qelm-stable and QELM_VANILLA_RESOURCES.
        build.channel = "stable";
        build.version = "0.3.0";
        build.minecraft_version = "26.3";
        build.asset_index = "26";
        build.dir = st->paths.builds_dir / "stable";
        build.executable = "qelm-client";
        build.resources_dir = st->paths.versions_dir / "26.3" / "resources";
        fs::create_directories(build.dir);
        fs::copy_file(QELM_FAKE_GAME, build.dir / build.executable);
        // Offline, nothing can be fetched, so the launch has to find the build in installed.json,
        // written here as an earlier install would have left it.
        if (offline) {
            // Installed earlier: the launch finds the service unreachable and starts from the index.
            installer::InstalledIndex index;
            index.channels["stable"] = build;
            ASSERT_TRUE(installer::write_installed_index(st->paths.data_root / "installed.json", index));
        } else {
            // The install itself is not what these tests look at.
            options.ensure_build = [this](AppState&, const std::string&, const profiles::Profile&, std::stop_token) {
                return build;
            };
        }
    }

    // Goes through create_profile with its input checks; env becomes part of the game's
    // environment, and more can set other inputs such as quick_join. Returns the new profile's id.
    std::string profile(std::string name, std::map<std::string, std::string> env = {},
                        std::function<void(profiles::ProfileInput&)> more = {}) {
        profiles::ProfileInput in;
        in.name = std::move(name);
        in.env = std::move(env);
        if (more) more(in);
        return profiles::create_profile(st->profiles, in).value().id;
    }
    // A profile file as another version may have written it, past the input checks.
    std::string stored_profile(std::string name, const std::function<void(profiles::Profile&)>& change) {
        // Creates the profile normally, then saves an edited copy straight to the store, so values
        // the input checks would refuse, such as an unclosed quote in extra_args, still reach the
        // launch.
        auto p = profiles::load_profile(st->profiles, profile(std::move(name))).value();
        change(p);
        EXPECT_TRUE(profiles::save_profile(st->profiles, p));
        return p.id;
    }
    // Waits up to within for the game's settled end state; a null value means no end came in time,
    // which each caller asserts against.
    json::Value end_of(const std::string& id, std::chrono::milliseconds within = 20s) {
        return test::game_end_settled(*app->handle, *st, id, within);
    }
    std::vector<json::Value> lines_of(const std::string& id) { return test::game_lines(*app->handle, id); }
    // Keeps, in order, the lines whose text starts with prefix, with the prefix cut off:
    // "arg:--username" with prefix "arg:" gives "--username".
    std::vector<std::string> texts(const std::vector<json::Value>& lines, std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (auto t = l["text"].get<std::string>(); t.starts_with(prefix)) out.push_back(t.substr(prefix.size()));
        return out;
    }
    std::optional<std::string> last_status() { return test::own_status(*st); }
    // The profile's instance folder: the --gameDir the game receives and the home of its
    // crash-reports and logs folders.
    fs::path game_dir(const std::string& id) {
        return profiles::instance_dir(st->profiles, profiles::load_profile(st->profiles, id).value());
    }

    // A closed port, so every call to the service fails and the offline launch has to start from
    // the installed index.
    static constexpr const char* closed_base = "http://127.0.0.1:9";  // nothing listens there
    bool offline = false;
    test::FakeService service;
    // Optional so SetUp can build the app only after offline is known.
    std::optional<test::TestApp> app;
    std::shared_ptr<AppState> st;
    installer::InstalledBuild build;
    // Passed to every game_launch; offline it stays default, leaving the launch to read the
    // installed index.
    LaunchOptions options;
};

struct OfflineGames : RealGames {
    // gtest constructs the fixture before calling SetUp, so the flag is already set when SetUp
    // picks the base.
    OfflineGames() { offline = true; }
};

TEST_F(OfflineGames, TheGameGetsItsArgumentsEnvironmentAndFolderAndItsLogIsClean) {
    ::setenv("QELM_HANDOFF_CODE", "inherited", 1);
    ::setenv("QELM_JAVA", "/inherited/java", 1);
    ::setenv("QELM_SERVER_JAR", "/inherited/server.jar", 1);
    // Of the variables set above, want_env lists none, so the launch must not pass the inherited
    // ones on, while the profile's QELM_UI must arrive.
    std::string pid = profile("Plain", {{"QELM_UI", "from-profile"}});
    // A real launch sends the own status before it announces the game.
    std::optional<std::string> status_at_running;
    // Captures the own status at the moment the running state is announced, to show the in-game
    // status was sent first.
    app->handle->on_event([&](const Event& e) {
        if (e.name == "game://state" && e.payload["state"] == "running") status_at_running = last_status();
    });
    auto id = game_launch(*st, pid, options);
    ASSERT_TRUE(id) << id.error().debug();
    auto end = end_of(*id);
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["state"], "exited");

    auto lines = lines_of(*id);
    ASSERT_FALSE(lines.empty());
    fs::path program = build.dir / build.executable;
    // The first line comes from the launcher itself and names the program path with its channel
    // and version.
    EXPECT_EQ(json::write(lines.front()),
              json::write(json::Value{{"stream", "launcher"},
                                      {"text", fmt::format("Launching {} (stable 0.3.0)", program.string())}}));

    // The fake game echoes each argument as an "arg:" line; the token argument appears redacted,
    // and with no size set on the profile the window is 1280x720.
    std::vector<std::string> want_args{"--username",    "Alex",
                                       "--uuid",        "uuid-1",
                                       "--accessToken", "<redacted>",
                                       "--version",     "26.3",
                                       "--gameDir",     game_dir(pid).string(),
                                       "--assetsDir",   st->paths.assets_dir.string(),
                                       "--assetIndex",  "26",
                                       "--width",       "1280",
                                       "--height",      "720",
                                       "--versionType", "qelm-stable"};
    EXPECT_EQ(texts(lines, "arg:"), want_args);
    // The game starts in the build folder, not in the instance folder passed as --gameDir.
    EXPECT_EQ(texts(lines, "cwd:"), std::vector<std::string>{build.dir.string()});
    // Compared as a whole list, so order counts; QELM_API_BASE is the closed base because this
    // fixture is offline, and QELM_NO_MODS and the resources folder come from the launch.
    std::vector<std::string> want_env{
        std::string("QELM_API_BASE=") + closed_base,
        "QELM_LAUNCHER=0.1.19",
        "QELM_NO_MODS=1",
        "QELM_UI=from-profile",
        "QELM_VANILLA_RESOURCES=" + build.resources_dir.string(),
    };
    EXPECT_EQ(texts(lines, "env:"), want_env);
    // The fake game prints the token twice on one line; both copies are replaced.
    EXPECT_EQ(texts(lines, "token:"), std::vector<std::string>{"<redacted> and again <redacted>"});
    std::string all = json::write(json::Value(lines));
    // Searching the whole serialized log catches the token in any field, not only in the text
    // lines checked above.
    EXPECT_EQ(all.find(token), std::string::npos);

    auto find = [&](std::string_view text) {
        return std::ranges::find_if(lines, [&](const auto& l) { return l["text"] == text; });
    };
    ASSERT_NE(find("abc"), lines.end());
    // The line whose bytes are not valid UTF-8 is expected with U+FFFD, the replacement character,
    // in their place.
    ASSERT_NE(find("bad:\xEF\xBF\xBD"), lines.end());
    ASSERT_NE(find("to stderr"), lines.end());
    // Each line keeps the stream it came from: "err" for standard error, "out" for standard
    // output.
    EXPECT_EQ((*find("to stderr"))["stream"], "err");
    EXPECT_EQ((*find("abc"))["stream"], "out");

    // The last log comes before the final state, which is the last event.
    auto events = app->handle->events();
    EXPECT_EQ(events.back().name, "game://state");
    EXPECT_EQ(events.back().payload["state"], "exited");
    // No session is stored in this test, so no hand-off code is asked for.
    EXPECT_EQ(service.count("POST", "/auth/game-handoff"), 0u);  // not signed in
    // Recorded by the handler above when the running state arrived, so the in-game status had
    // already been sent by then.
    EXPECT_EQ(status_at_running, R"({"server":null,"status":"in_game","type":"presence"})");
    // A successful launch marks the profile as played; RefusedLaunchesLeaveNothingBehind checks
    // the opposite.
    EXPECT_TRUE(profiles::load_profile(st->profiles, pid).value().last_played);
}

TEST_F(RealGames, SignedInTheGameGetsAHandOffCode) {
    // This reply stands until it is replaced further down.
    service.reply("POST", "/auth/game-handoff", 200, R"({"code":"handoff-1","ttl":60})");
    // The session's access token, acc-1, is what the hand-off request must carry as its bearer.
    ASSERT_TRUE(api::set_session(*st->api, api::StoredSession{"acc-1", "ref-1", 0}));
    auto id = game_launch(*st, profile("Plain"), options).value();
    ASSERT_FALSE(end_of(id).is_null());
    // The code reaches the game only through its environment.
    auto env = texts(lines_of(id), "env:QELM_HANDOFF_CODE=");
    EXPECT_EQ(env, std::vector<std::string>{"handoff-1"});
    ASSERT_EQ(service.count("POST", "/auth/game-handoff"), 1u);
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer acc-1");

    // A failing hand-off leaves the game without a code.
    service.reply("POST", "/auth/game-handoff", 500, R"({"code":"internal","message":"no"})");
    // With the failing reply in place the launch still succeeds; the game simply gets no
    // QELM_HANDOFF_CODE.
    id = game_launch(*st, profile("Second"), options).value();
    ASSERT_FALSE(end_of(id).is_null());
    EXPECT_TRUE(texts(lines_of(id), "env:QELM_HANDOFF_CODE=").empty());
}

TEST_F(RealGames, EndStates) {
    // end is the fake game's FAKE_GAME_END, state and code the expected end, report whether the
    // game writes a crash report. A clean exit is "exited", exit 3 "crashed" with code 3, a
    // segfault "crashed" with a null code since there is no exit status, and a killed sleeper
    // "killed" with a null code.
    struct Row {
        std::string end;
        std::string state;
        json::Value code;
        bool report;
    } rows[] = {
        {"exit 0", "exited", 0, false},
        {"exit 3", "crashed", 3, true},
        {"segv", "crashed", nullptr, false},
        {"sleep", "killed", nullptr, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.end);
        std::map<std::string, std::string> env{{"FAKE_GAME_END", r.end}};
        // Only the exit-3 row writes a report.
        if (r.report) env["FAKE_GAME_REPORT"] = "crash-new.txt";
        std::string pid = profile("Game " + r.end, env);
        // A report from an earlier run is older than the launch.
        fs::path old = game_dir(pid) / "crash-reports" / "crash-old.txt";
        // The old report is backdated one hour so it predates the launch; only a report written
        // during the run, crash-new.txt, may be named, and rows without one must get null although
        // crash-old.txt is present.
        fs::create_directories(old.parent_path());
        std::ofstream(old) << "old";
        fs::last_write_time(old, fs::file_time_type::clock::now() - 1h);

        auto id = game_launch(*st, pid, options).value();
        if (r.end == "sleep") {
            // Waits for the first log line so the kill hits a game that has really started.
            ASSERT_TRUE(app->handle->wait_for_event([&](const Event& e) { return e.name == "game://log"; }, 0, 10s));
            ASSERT_TRUE(commands::game::game_kill(*st, id));
            // A second kill either succeeds again or finds the game already gone; both are
            // accepted.
            ASSERT_TRUE(commands::game::game_kill(*st, id) || lib::running_games_snapshot(*st).empty());
        }
        auto end = end_of(id);
        ASSERT_FALSE(end.is_null());
        EXPECT_EQ(end["state"], r.state);
        // Null where the process ended by a signal.
        EXPECT_EQ(end["exit_code"], r.code);
        if (r.report) EXPECT_EQ(end["crash_report"], (game_dir(pid) / "crash-reports" / "crash-new.txt").string());
        else EXPECT_TRUE(end["crash_report"].is_null());
    }
    // Every run has ended, so nothing is left in the running list and the own status is back to
    // online.
    EXPECT_TRUE(lib::running_games_snapshot(*st).empty());
    EXPECT_EQ(test::own_status_once(*st, online), online);
}

TEST_F(RealGames, AChildHoldingThePipesDelaysTheEndByTheGraceTimeOnly) {
    // The orphan ending leaves a child holding the game's output pipes for 30 seconds; the end
    // must still come within the 20 seconds end_of waits, after only the grace time.
    auto id =
        game_launch(*st, profile("Orphan", {{"FAKE_GAME_END", "orphan"}, {"FAKE_GAME_ORPHAN_SECS", "30"}}), options)
            .value();
    auto started = std::chrono::steady_clock::now();
    auto end = end_of(id, 20s);
    ASSERT_FALSE(end.is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // An end reached through the grace time still reports exited.
    EXPECT_EQ(end["state"], "exited");
    // Lines read before the end still came before it.
    EXPECT_FALSE(texts(lines_of(id), "token:").empty());
}

TEST_F(RealGames, TheLogOfARunningGameHidesTheToken) {
    auto id = game_launch(*st, profile("Sleeper", {{"FAKE_GAME_END", "sleep"}}), options).value();
    json::Value log;
    // Polls the live log every 20 ms for up to 10 seconds until the standard-error line shows, so
    // all earlier output is in it.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        log = commands::game::game_log(*st, id).value();
        if (json::write(log).find("to stderr") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    std::string text = json::write(log);
    // The running log already carries the redacted line exactly, tagged with the out stream.
    EXPECT_NE(text.find(R"({"stream":"out","text":"token:<redacted> and again <redacted>"})"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    auto running = commands::game::games_running(*st).value();
    ASSERT_EQ(running.size(), 1u);
    // A running game reports its process id.
    EXPECT_TRUE(running[0].pid);
    ASSERT_TRUE(commands::game::game_kill(*st, id));
    ASSERT_FALSE(end_of(id).is_null());
    // Once the game has ended its log is no longer served, so it comes back empty.
    EXPECT_TRUE(commands::game::game_log(*st, id).value().empty());
}

TEST_F(RealGames, TwoGamesAtOnceAreListedTogetherAndEndApart) {
    // Both games sleep, so they stay running until killed.
    const std::map<std::string, std::string> sleeping{{"FAKE_GAME_END", "sleep"}};
    const std::string first_profile = profile("First", sleeping);
    const std::string second_profile = profile("Second", sleeping);
    const std::string first = game_launch(*st, first_profile, options).value();
    const std::string second = game_launch(*st, second_profile, options).value();
    // instance id -> "profile id/profile name", with the process ids seen.
    auto listed = [&](std::set<std::uint32_t>* pids = nullptr) {
        std::map<std::string, std::string> out;
        const auto running = commands::game::games_running(*st).value();
        for (const auto& g : running) {
            // Keyed by instance id, each game maps to "profile id/profile name".
            out[g.instance_id] = g.profile_id + "/" + g.profile_name;
            // Only games that report a process id add one; the set shows whether the two are
            // distinct processes.
            if (pids && g.pid) pids->insert(*g.pid);
        }
        return out;
    };
    std::set<std::uint32_t> pids;
    EXPECT_EQ(listed(&pids), (std::map<std::string, std::string>{{first, first_profile + "/First"},
                                                                 {second, second_profile + "/Second"}}));
    // Two distinct process ids: each game is its own process.
    EXPECT_EQ(pids.size(), 2u);

    ASSERT_TRUE(commands::game::game_kill(*st, first));
    ASSERT_FALSE(end_of(first).is_null());
    // Ending the first game removes only its entry; the second stays listed until killed.
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{second, second_profile + "/Second"}}));
    ASSERT_TRUE(commands::game::game_kill(*st, second));
    ASSERT_FALSE(end_of(second).is_null());
    EXPECT_TRUE(listed().empty());
}

TEST_F(RealGames, AfterLaunchWindowSettingsAreReadAtTheEnd) {
    // at_launch is the on_launch setting when the game starts, at_end the setting while it runs,
    // end how it ends, want the window operations expected. The rows show the launch-time setting
    // choosing the first operation (hide, minimize, or hide for close) and the end-time setting
    // deciding the restore (show, unminimize, focus): hide restores, minimize restores only after
    // a failing exit, keep_open and close never do.
    struct Row {
        OnLaunch at_launch, at_end;
        std::string end;
        std::vector<WindowOp> want;
    } rows[] = {
        {OnLaunch::keep_open, OnLaunch::keep_open, "exit 0", {}},
        {OnLaunch::hide,
         OnLaunch::hide,
         "exit 0",
         {WindowOp::hide, WindowOp::show, WindowOp::unminimize, WindowOp::focus}},
        {OnLaunch::minimize, OnLaunch::minimize, "exit 0", {WindowOp::minimize}},
        {OnLaunch::minimize,
         OnLaunch::minimize,
         "exit 1",
         {WindowOp::minimize, WindowOp::show, WindowOp::unminimize, WindowOp::focus}},
        {OnLaunch::keep_open, OnLaunch::hide, "exit 0", {WindowOp::show, WindowOp::unminimize, WindowOp::focus}},
        {OnLaunch::hide, OnLaunch::keep_open, "exit 0", {WindowOp::hide}},
        {OnLaunch::close, OnLaunch::close, "exit 1", {WindowOp::hide}},
    };
    // Numbers each row's trace and keeps the profile names distinct.
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(lib::update_settings(*st, [&](LauncherSettings& s) { s.on_launch = r.at_launch; }));
        // The game ends by itself a moment after the setting changed.
        std::string pid = profile(fmt::format("Window {}", n++), {{"FAKE_GAME_END", r.end}, {"FAKE_GAME_DELAY", "1"}});
        // Counting the requests before the launch lets the row compare only its own operations.
        auto before = app->handle->window_requests().size();
        auto id = game_launch(*st, pid, options).value();
        // Changed after the launch, so only a reading of the setting at the end gives the expected
        // restore.
        ASSERT_TRUE(lib::update_settings(*st, [&](LauncherSettings& s) { s.on_launch = r.at_end; }));
        ASSERT_FALSE(end_of(id).is_null());
        // The window follows the end's event; give it the moment it takes.
        for (auto until = std::chrono::steady_clock::now() + 2s;
             app->handle->window_requests().size() < before + r.want.size() &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        // The extra wait lets any operation beyond the expected ones arrive, so an extra one fails
        // the comparison.
        std::this_thread::sleep_for(50ms);
        auto requests = app->handle->window_requests();
        // before is cast to the iterator's signed offset type.
        EXPECT_EQ(std::vector<WindowOp>(requests.begin() + static_cast<long>(before), requests.end()), r.want);
    }
}

TEST_F(RealGames, ClosingTheLauncherSendsTheOutputToAFileEmptiedAtEachLaunch) {
    // With close, the game's output goes to a file in the instance's logs folder instead of log
    // events.
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.on_launch = OnLaunch::close; }));
    std::string pid = profile("Quiet");
    fs::path file = game_dir(pid) / "logs" / "launcher-output.log";
    // Two runs show the file is emptied at each launch rather than appended to.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto launched = game_launch(*st, pid, options);
        ASSERT_TRUE(launched) << launched.error().debug();
        std::string id = *launched;
        ASSERT_FALSE(end_of(id).is_null());
        auto logs = std::ranges::count_if(app->handle->events(), [&](const Event& e) {
            return e.name == "game://log" && e.payload["instance_id"] == id;
        });
        // The only log event for this instance is the launcher's own line.
        EXPECT_EQ(logs, 1);
        auto lines = lines_of(id);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["stream"], "launcher");
        std::string text = test::TempDir::read(file);
        // Only this run's output: the file was emptied at the launch.
        std::size_t runs = 0;
        // Counts each occurrence of the first argument line; every run prints it once, so two
        // would mean the file was appended to.
        for (auto at = text.find("arg:--username\n"); at != std::string::npos;
             at = text.find("arg:--username\n", at + 1))
            ++runs;
        EXPECT_EQ(runs, 1u) << text;
        // Standard error lands in the same file.
        EXPECT_NE(text.find("to stderr\n"), std::string::npos);
    }
}

TEST_F(RealGames, TheOutputFileReplacesWhateverWasPlantedInItsPlace) {
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.on_launch = OnLaunch::close; }));
    std::string pid = profile("Planted");
    // Each planted kind is put at this path, pointing at or standing for the outside file.
    fs::path file = game_dir(pid) / "logs" / "launcher-output.log";
    test::TempDir elsewhere;
    const fs::path outside = elsewhere.write("outside", "keep");
    for (const auto& kind : test::planted_kinds) {
        SCOPED_TRACE(kind.what);
        fs::create_directories(file.parent_path());
        // Removed first so each kind is planted in an empty spot.
        fs::remove(file);
        kind.plant(file, outside);
        auto launched = game_launch(*st, pid, options);
        ASSERT_TRUE(launched) << launched.error().debug();
        ASSERT_FALSE(end_of(*launched).is_null());
        // Whatever was planted, the outside file keeps its content.
        EXPECT_EQ(test::TempDir::read(outside), "keep");
        // symlink_status does not follow a link, so a link left in place would not count as a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_NE(test::TempDir::read(file).find("arg:--username\n"), std::string::npos);
    }
}

TEST_F(RealGames, TheOutputFileStaysInsideTheGameFolder) {
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.on_launch = OnLaunch::close; }));
    test::TempDir elsewhere;
    // A file of the output file's name outside, so any write through a link would show in the
    // snapshot.
    elsewhere.write("launcher-output.log", "keep");
    const std::string before = test::tree_snapshot(elsewhere.path());
    struct Row {
        std::string what;
        std::function<void(const fs::path& game)> plant;
        std::optional<std::string> written;  // where the output lands, in the game folder; none: refused
    } rows[] = {
        {"a link out of it",
         [&](const fs::path& game) { fs::create_directory_symlink(elsewhere.path(), game / "logs"); }, std::nullopt},
        {"a link out further in",
         [&](const fs::path& game) {
             // Two hops: logs points at out by a relative name, and out leads outside.
             fs::create_directory_symlink(elsewhere.path(), game / "out");
             fs::create_directory_symlink("out", game / "logs");
         },
         std::nullopt},
        {"a link that stays inside",
         [](const fs::path& game) {
             // The link's target is relative and stays inside the game folder, so the output is
             // written through it into kept-logs.
             fs::create_directories(game / "kept-logs");
             fs::create_directory_symlink("kept-logs", game / "logs");
         },
         "kept-logs/launcher-output.log"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string pid = profile("Linked " + r.what);
        const fs::path game = game_dir(pid);
        fs::create_directories(game);
        r.plant(game);
        // Counts state events so a refused launch can be shown to have announced nothing.
        auto states = [&] {
            return std::ranges::count_if(app->handle->events(),
                                         [](const Event& e) { return e.name == "game://state"; });
        };
        auto states_before = states();

        auto launched = game_launch(*st, pid, options);
        if (r.written) {
            ASSERT_TRUE(launched) << launched.error().debug();
            ASSERT_FALSE(end_of(*launched).is_null());
            EXPECT_NE(test::TempDir::read(game / *r.written).find("arg:--username\n"), std::string::npos);
        } else {
            // A link leading out of the game folder refuses the launch with an io error naming the
            // game folder, before any state event or running entry.
            ASSERT_FALSE(launched);
            EXPECT_EQ(launched.error().kind(), AppError::Kind::io);
            EXPECT_NE(launched.error().text().find(game.native()), std::string::npos) << launched.error().text();
            EXPECT_EQ(states(), states_before);
            EXPECT_TRUE(lib::running_games_snapshot(*st).empty());
        }
        // Either way nothing outside changes.
        EXPECT_EQ(test::tree_snapshot(elsewhere.path()), before);
    }
}

TEST_F(RealGames, TheAssetMergeReplacesAFolderLinkNeverWritingThroughIt) {
    // The release's own assets, merged over the vanilla ones at each launch.
    const fs::path source = build.dir / "resources/assets";
    // These files stand for the release's own assets, under the build's resources folder.
    for (const char* rel : {"minecraft/tovrik_b.png", "minecraft/tex/tovrik_a.png", "qelm/logo.png"}) {
        fs::create_directories((source / rel).parent_path());
        fsutil::write_file(source / rel, "new").value();
    }
    const fs::path assets = build.resources_dir / "assets";
    // Each place is replaced in turn by a link to a folder outside, from a subfolder up to the
    // whole assets folder.
    const fs::path places[] = {assets / "minecraft", assets / "minecraft/tex", assets / "qelm", assets};
    test::TempDir elsewhere;
    const fs::path outside = elsewhere / "outside";
    // Files of the names the merge writes, and no folder it would make.
    for (const char* rel : {"tovrik_b.png", "tovrik_a.png", "logo.png", "important/sub/data.txt"})
        elsewhere.write(fmt::format("outside/{}", rel), "keep");
    // Taken before any launch; every round must leave the outside tree unchanged.
    const std::string before = test::tree_snapshot(outside);
    std::string pid = profile("Merged");
    for (const fs::path& at : places) {
        SCOPED_TRACE(at.native());
        // remove_all removes a link itself, not what it points to, so each place starts from
        // nothing while outside survives.
        fs::remove_all(st->paths.versions_dir);
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(outside, at);
        // The first round meets the link, the second the folder that replaced it.
        for (int round = 0; round < 2; ++round) {
            auto launched = game_launch(*st, pid, options);
            ASSERT_TRUE(launched) << launched.error().debug();
            ASSERT_FALSE(end_of(*launched).is_null());
            EXPECT_EQ(test::tree_snapshot(outside), before);
            // The link has become a real folder, and the merged files are in it.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
            EXPECT_EQ(test::TempDir::read(assets / "minecraft/tex/tovrik_a.png"), "new");
            EXPECT_EQ(test::TempDir::read(assets / "qelm/logo.png"), "new");
        }
    }
}

TEST_F(RealGames, RefusedLaunchesLeaveNothingBehind) {
    // Named Qelm Client, the name the conflict message quotes; it sleeps so it stays running
    // through every row.
    std::string running = profile("Qelm Client", {{"FAKE_GAME_END", "sleep"}});
    auto first = game_launch(*st, running, options).value();
    // A script without the execute bit, so starting it fails with permission denied.
    fs::path not_executable = build.dir / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";

    struct Row {
        // what names the case, profile_id the profile launched, prepare a change made before it,
        // kind and message the expected error.
        std::string what;
        std::string profile_id;
        std::function<void()> prepare;
        AppError::Kind kind;
        std::string message;
    } rows[] = {
        {"running", running, {}, AppError::Kind::conflict, "Qelm Client is already running"},
        {"quote",
         stored_profile("Quote", [](auto& p) { p.extra_args = R"(--a "b)"; }),
         {},
         AppError::Kind::invalid,
         "Unclosed \" in launch arguments"},
        {"server",
         profile("Server", {}, [](auto& in) { in.quick_join = "-x"; }),
         {},
         AppError::Kind::invalid,
         "Invalid server address: -x"},
        {"cannot start", profile("Start"), [&] { build.executable = "not-executable"; }, AppError::Kind::game,
         "Could not start the game: Permission denied"},
        {"missing", profile("Missing"), [&] { build.executable = "gone"; }, AppError::Kind::game,
         fmt::format("{} is missing - use Verify files on this profile", (build.dir / "gone").string())},
    };
    // No refused launch may change the own status.
    auto status_before = last_status();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Reset each row, since ensure_build hands out the member and an earlier prepare would
        // otherwise carry over.
        build.executable = "qelm-client";
        if (r.prepare) r.prepare();
        auto states = [&] {
            return std::ranges::count_if(app->handle->events(),
                                         [](const Event& e) { return e.name == "game://state"; });
        };
        auto states_before = states();
        auto refused = game_launch(*st, r.profile_id, options);
        // Each refusal must leave no trace: no state event, the sleeping game still the only one
        // running, the profile not marked played and the status unchanged.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), r.kind);
        EXPECT_EQ(refused.error().text(), r.message);
        EXPECT_EQ(states(), states_before);
        EXPECT_EQ(lib::running_games_snapshot(*st).size(), 1u);
        // The running profile was played by the first launch, so only the others are checked.
        if (r.profile_id != running) {
            EXPECT_FALSE(profiles::load_profile(st->profiles, r.profile_id).value().last_played);
        }
        EXPECT_EQ(last_status(), status_before);
    }
    // Kills the sleeper so it does not outlive the test.
    ASSERT_TRUE(commands::game::game_kill(*st, first));
    ASSERT_FALSE(end_of(first).is_null());
}

}  // namespace
}  // namespace qelm::launch
