// Running games in mock mode: the table, the mock game's run, the control commands and the
// readers of the running-games snapshot.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "commands/app.hpp"
#include "commands/game.hpp"
#include "commands/profiles.hpp"
#include "commands/social.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "support/game_events.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "systems/api/mock/mock.hpp"
#include "workflows/devmode/devmode.hpp"
#include "workflows/launch/exit.hpp"
#include "workflows/launch/launch.hpp"
#include "workflows/presence/presence.hpp"
#include "workflows/profiles/manage.hpp"

namespace qelm::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The exact text of the online presence message. Key order and the null server are compared byte
// for byte.
constexpr std::string_view online = R"({"server":null,"status":"online","type":"presence"})";
using Event = app::RecordingHandle::Event;

// Serves as ensure_build for both fast and slow launches, so every launch here runs this mock
// build whatever the profile.
installer::InstalledBuild mock_build(const AppState& st) {
    installer::InstalledBuild b;
    b.channel = "stable";
    b.version = "0.3.0";
    b.minecraft_version = "26.3";
    b.asset_index = "26";
    b.dir = st.paths.builds_dir / "stable";
    b.executable = "qelm.exe";
    b.mock = true;
    return b;
}

// The app starts with QELM_DEV and QELM_MOCK set. fast shortens every MockTiming step to 1 ms,
// while slow keeps the default timing for tests that must act while the game still runs.
struct MockGames : ::testing::Test {
    test::TestApp app{{{"QELM_DEV", "1"}, {"QELM_MOCK", "1"}}};
    std::shared_ptr<AppState> st = app.start().value();
    LaunchOptions fast{[this](AppState&, const std::string&, const profiles::Profile&, std::stop_token) {
                           return mock_build(*st);
                       },
                       MockTiming{1ms, 1ms, 1ms, 40}};
    LaunchOptions slow{fast.ensure_build, MockTiming{}};

    void SetUp() override {
        ASSERT_TRUE(st->api->mock_mode());
        // A mock account is added with zero delays before any test launches a game.
        ASSERT_TRUE(devmode::add_mock_account(*st, {0ms, 0ms}));
    }
    std::string profile(std::string name) {
        profiles::ProfileInput in;
        in.name = std::move(name);
        return profiles::create_profile(st->profiles, in).value().id;
    }
    // Waits up to `within` (20 s by default) for the game's end event; callers treat a null value
    // as no end seen.
    json::Value end_of(const std::string& id, std::chrono::milliseconds within = 20s) {
        return test::game_end_settled(*app.handle, *st, id, within);
    }
    std::vector<json::Value> lines_of(const std::string& id) { return test::game_lines(*app.handle, id); }
    std::optional<std::string> last_status() { return test::own_status(*st); }
};

// The profile named here ends in a crash, while the profile "Survival" in the next test exits
// normally.
TEST_F(MockGames, ACrashTestPlaysItsLinesCrashesAndLeavesItsReport) {
    std::string pid = profile("MY CRASHING WORLD");
    // What the own status was when "running" went out: mock mode announces the game first.
    std::optional<std::string> status_at_running = "unset";
    app.handle->on_event([&](const Event& e) {
        if (e.name == "game://state" && e.payload["state"] == "running") status_at_running = last_status();
    });
    auto id = game_launch(*st, pid, fast);
    ASSERT_TRUE(id) << id.error().debug();
    // An instance id is ten lowercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{10}")));
    auto running = lib::running_games_snapshot(*st);
    ASSERT_EQ(running.size(), 1u);
    // In mock mode pid is null. started_at is taken from the snapshot itself, so only its
    // placement and format are checked.
    EXPECT_EQ(
        json::write(json::to_value(running[0])),
        fmt::format(
            R"({{"instance_id":"{}","profile_id":"{}","profile_name":"MY CRASHING WORLD","pid":null,"started_at":{}}})",
            *id, pid, running[0].started_at));

    auto end = end_of(*id);
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["state"], "crashed");
    EXPECT_EQ(end["exit_code"], 101);
    std::string report = end["crash_report"].get<std::string>();
    // Exit code 101 comes with a report path under crash-reports whose name is "crash-mock-" plus
    // digits.
    EXPECT_TRUE(std::regex_search(report, std::regex("/crash-reports/crash-mock-[0-9]+\\.txt$"))) << report;
    EXPECT_EQ(commands::game::crash_report_read(*st, report).value(),
              "---- Qelm Client Crash Report (mock) ----\n\nDescription: Rendering overlay\n\n"
              "thread 'Render thread' panicked at src/client/renderer:812:9\n");

    auto lines = lines_of(*id);
    // Twelve lines are expected: one launcher line first and the error line last.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(json::write(lines.front()),
              R"j({"stream":"launcher","text":"[mock] Launching qelm.exe (stable 0.3.0)"})j");
    EXPECT_EQ(lines[1]["text"], "[main/INFO] Qelm Client 0.3.0 (Minecraft 26.3) starting");
    EXPECT_EQ(lines[3]["text"], "[main/INFO] Loaded 0 mod(s)");
    EXPECT_EQ(json::write(lines.back()),
              R"({"stream":"err","text":"thread 'Render thread' panicked at src/client/renderer:812:9: mock crash"})");

    // A nullopt here means no own status had been set when "running" went out.
    EXPECT_EQ(status_at_running, std::nullopt);
    // The last log before the end.
    auto events = app.handle->events();
    // The state event comes after every log event of the game.
    EXPECT_EQ(events.back().name, "game://state");
    EXPECT_TRUE(lib::running_games_snapshot(*st).empty());
    EXPECT_EQ(test::own_status_once(*st, online), online);
    // After the end the snapshot is empty, the status is back to online, and game_log returns
    // nothing for the ended id.
    EXPECT_TRUE(commands::game::game_log(*st, *id).value().empty());
}

TEST_F(MockGames, AQuietGameWritesItsPeriodicLinesAndExits) {
    auto id = game_launch(*st, profile("Survival"), fast).value();
    auto end = end_of(id);
    EXPECT_EQ(end["state"], "exited");
    EXPECT_EQ(end["exit_code"], 0);
    EXPECT_TRUE(end["crash_report"].is_null());
    auto lines = lines_of(id);
    // One launcher line, ten periodic lines and two closing lines.
    ASSERT_EQ(lines.size(), 1u + 10u + 2u);
    EXPECT_EQ(lines.back()["text"],
              "[Server thread/INFO] Saving chunks for level 'ServerLevel[world]'/minecraft:overworld (39)");
}

TEST_F(MockGames, KillingEndsTheGameOnceAndUnknownGamesAreRefused) {
    auto id = game_launch(*st, "default", slow).value();
    EXPECT_TRUE(commands::game::game_kill(*st, id));
    // The second kill races with the game's end: it is either accepted or the game is already gone
    // from the snapshot.
    EXPECT_TRUE(commands::game::game_kill(*st, id) || lib::running_games_snapshot(*st).empty());
    auto end = end_of(id, 5s);
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["state"], "killed");
    EXPECT_TRUE(end["exit_code"].is_null());
    EXPECT_TRUE(end["crash_report"].is_null());
    // The pause gives any duplicate end event time to arrive before the count.
    std::this_thread::sleep_for(300ms);
    // Every state event other than "running" is an end, and exactly one must exist.
    auto ends = std::ranges::count_if(app.handle->events(), [](const Event& e) {
        return e.name == "game://state" && e.payload["state"] != "running";
    });
    EXPECT_EQ(ends, 1);

    // An id that matches no running game is refused as not_found.
    auto unknown = commands::game::game_kill(*st, "0123456789");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::not_found);
    EXPECT_EQ(unknown.error().text(), "That game is not running");
}

TEST_F(MockGames, TheRunningGamesSnapshotReachesItsThreeReaders) {
    std::string pid = profile("Survival");
    auto id = game_launch(*st, pid, slow).value();

    // A presence start while the game runs sends "in_game".
    presence::start(st->handle, *st);
    // A presence start during a game reports in_game rather than online.
    EXPECT_EQ(last_status(), R"({"server":null,"status":"in_game","type":"presence"})");

    struct Row {
        const char* what;
        std::function<Status()> call;
        const char* refusal;
    } rows[] = {
        {"update", [&] { return commands::app::update_install(*st); }, "Close the game before updating the launcher"},
        {"restart", [&] { return commands::app::restart_launcher(*st); },
         "Close the game before restarting the launcher"},
        {"move", [&] { return commands::app::data_dir_move(*st, (app.dir() / "new-data").string()); },
         "Close the game before moving the data folder"},
        {"delete",
         [&]() -> Status {
             TRY(commands::profiles::profile_delete(*st, pid, false));
             return {};
         },
         "Close the game before deleting this profile"},
    };
    // Each action is refused with kind conflict and its own message while the game runs.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto refused = r.call();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), AppError::Kind::conflict);
        EXPECT_EQ(refused.error().text(), r.refusal);
    }
    // Another profile can be deleted meanwhile.
    EXPECT_TRUE(commands::profiles::profile_delete(*st, profile("Other"), false));

    ASSERT_TRUE(commands::game::game_kill(*st, id));
    ASSERT_FALSE(end_of(id).is_null());
    EXPECT_TRUE(lib::running_games_snapshot(*st).empty());
    EXPECT_EQ(test::own_status_once(*st, online), online);
    // Once the game has ended, the same deletion that was refused above succeeds.
    EXPECT_TRUE(commands::profiles::profile_delete(*st, pid, false));
    presence::stop(*st);
}

TEST_F(MockGames, OneProfileLaunchesOnceEvenWhenTwoLaunchesOverlap) {
    // The profile exists before the race, so the two launches contend only over starting the game.
    ASSERT_TRUE(profiles::load_profile(st->profiles, "default"));  // written once, before the race
    std::vector<std::future<Result<std::string>>> launches;
    // Two concurrent launches of one profile yield exactly one id. The loser gets the "already
    // running" text.
    for (int i = 0; i < 2; ++i)
        launches.push_back(std::async(std::launch::async, [&] { return game_launch(*st, "default", slow); }));
    std::vector<Result<std::string>> results;
    for (auto& f : launches) results.push_back(f.get());
    auto ok = std::ranges::count_if(results, [](const auto& r) { return r.has_value(); });
    EXPECT_EQ(ok, 1);
    for (const auto& r : results)
        if (!r) {
            EXPECT_EQ(r.error().text(), "Qelm Client is already running");
        }
    EXPECT_EQ(lib::running_games_snapshot(*st).size(), 1u);

    // A launch after the race is refused as a conflict with the same text.
    auto again = game_launch(*st, "default", slow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::conflict);
    EXPECT_EQ(again.error().text(), "Qelm Client is already running");

    // Every game left running is killed and awaited so nothing outlives the test.
    for (const auto& g : lib::running_games_snapshot(*st)) {
        ASSERT_TRUE(commands::game::game_kill(*st, g.instance_id));
        ASSERT_FALSE(end_of(g.instance_id).is_null());
    }
}

TEST_F(MockGames, PresenceSetSendsOnlyTheTwoStatuses) {
    // The test plays the presence task: it reads the outbox itself.
    auto outbox = std::make_shared<presence::Outbox>();
    auto link = std::make_shared<presence::Link>();
    link->sender = std::make_shared<presence::Sender>(outbox);
    {
        std::lock_guard lock(st->presence_link_mutex);
        st->presence_link = link;
    }
    EXPECT_TRUE(commands::social::presence_set(*st, "away"));
    // Statuses are case-sensitive, and in_game, offline and empty are rejected as invalid; none of
    // them reaches the outbox.
    for (std::string bad : {"Away", "in_game", "offline", ""}) {
        SCOPED_TRACE(bad);
        auto r = commands::social::presence_set(*st, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::invalid);
        EXPECT_EQ(r.error().text(), "Unknown status");
    }
    EXPECT_TRUE(commands::social::presence_set(*st, "online"));
    {
        std::lock_guard lock(st->presence_link_mutex);
        // The state's link is cleared under the same mutex that guarded its install.
        st->presence_link.reset();
    }
    link.reset();  // the last sender: the outbox closes
    // Only the two accepted statuses appear, in order. After them pop answers nullopt because the
    // outbox has closed.
    EXPECT_EQ(outbox->pop(), R"({"server":null,"status":"away","type":"presence"})");
    EXPECT_EQ(outbox->pop(), online);
    EXPECT_EQ(outbox->pop(), std::nullopt);
}

}  // namespace
}  // namespace qelm::launch
