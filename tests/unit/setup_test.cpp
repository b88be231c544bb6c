/*
 * Tests setup_app, the application's start, against a TestApp folder. The start reads the
 * settings, the data-location pointer and the account list; it keeps damaged files aside byte for
 * byte and writes fresh ones. On the first start it applies start_with_windows through
 * apply_autostart and records that with autostart_applied. Other tests cover the --minimized
 * argument, the developer flag that mock mode needs, the mode flag and stall limit the service
 * clients share, failures that stop the start, and the fallback that shows a still-hidden window
 * about three seconds later. STARTED_MINIMIZED is global, set by each start or by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "commands/app.hpp"
#include "state/state.hpp"
#include "support/failure.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"

namespace qelm::lib {
namespace {

using test::FolderReplacedByFile;
using test::TempDir;
using test::TestApp;

// Starts the app with apply_autostart recording each value it is asked to apply, and with the
// window fallback off so no delayed show request reaches the handle.
Result<std::shared_ptr<AppState>> start_with_autostart(TestApp& app, std::vector<bool>& calls,
                                                       std::vector<std::string> args = {"qelm"}) {
    SetupInput in{.args = std::move(args), .locate = app.locate(), .handle = app.handle};
    // The lambda holds calls by reference, so the caller's vector must outlive the start.
    in.apply_autostart = [&](bool wanted) { calls.push_back(wanted); };
    in.show_window_fallback = false;
    return setup_app(std::move(in));
}

TEST(Setup, FirstStartWritesSettingsOnceAndAppliesTheLoginChoice) {
    TestApp app;
    std::vector<bool> calls;
    // On a first start the default true is applied once and autostart_applied is then saved, so
    // memory and file both equal the defaults plus that one flag.
    auto st = start_with_autostart(app, calls).value();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_FALSE(STARTED_MINIMIZED);

    LauncherSettings want;
    want.autostart_applied = true;
    EXPECT_EQ(settings_snapshot(*st), want);
    EXPECT_EQ(load_settings(app.app_dir() / "settings.json"), want);
    // A missing accounts.json is not created; the list is empty and its path is still recorded.
    EXPECT_FALSE(std::filesystem::exists(app.app_dir() / "accounts.json"));
    EXPECT_TRUE(st->accounts.empty());
    EXPECT_EQ(st->accounts_path, app.app_dir() / "accounts.json");

    // Later starts leave the choice alone.
    calls.clear();
    // autostart_applied is now saved, so this start must not call apply_autostart again.
    auto again = start_with_autostart(app, calls).value();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(settings_snapshot(*again), want);
}

// The files in a folder whose names begin with `prefix`.
std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix) {
    // The kept-aside names carry a suffix after "bad-" that the tests do not fix, hence matching
    // by prefix.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

TEST(Setup, BrokenSettingsGiveDefaultsAndTheFirstRunStepRunsAgain) {
    TestApp app;
    // The text parses except for the duplicate "language", so all of it is dropped, including
    // autostart_applied true and start_with_windows false; the first-run step therefore runs again
    // and applies the default true.
    app.dir().write((std::filesystem::path("data") / "org.qelm.launcher" / "settings.json").string(),
                    R"({"language":"de","start_with_windows":false,"autostart_applied":true,"language":"en"})");
    std::vector<bool> calls;
    auto st = start_with_autostart(app, calls).value();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_EQ(settings_snapshot(*st).language, "system");
    EXPECT_TRUE(load_settings(app.app_dir() / "settings.json").autostart_applied);
}

// Damaged settings and pointer files are kept byte for byte beside the fresh ones the
// start writes, and the dropped data folder is named on standard error.
TEST(Setup, DamagedSettingsAndPointerAreKeptAside) {
    // Each row pairs damaged settings with a pointer the start cannot use; named is the exact
    // phrase the notice must give for what that pointer held.
    struct Case {
        std::string settings;
        std::string pointer;
        std::string named;  // what the notice says the pointer named
    };
    const Case cases[] = {
        {R"({"ui_scale":"100"})", R"({"path": 7})", "no readable folder"},
        {R"({"language":"de")", R"({"path": "/data/qelm")", "no readable folder"},
        {R"({"language":"de","language":"en"})", R"({"path": "/a", "path": "/b"})", "no readable folder"},
        {R"({"language":"de"} trailing)", R"({"path": "relative/folder"})", "\"relative/folder\""},
        {"", R"({"path": ""})", "\"\""},
        {std::string("\xff\xfe\0{", 4), "[]", "no readable folder"},
        {R"({"on_launch":"Minimize"})", "", "no readable folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + " / " + c.pointer);
        TestApp app;
        std::filesystem::create_directories(app.app_dir());
        app.dir().write((std::filesystem::path("data") / "org.qelm.launcher" / "settings.json").string(), c.settings);
        app.dir().write((std::filesystem::path("data") / "org.qelm.launcher" / "data_location.json").string(),
                        c.pointer);
        std::vector<bool> calls;
        ::testing::internal::CaptureStderr();
        auto st = start_with_autostart(app, calls);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(st);

        LauncherSettings fresh;
        fresh.autostart_applied = true;
        // The broken settings make the first-run step run again, so the fresh file holds the
        // defaults plus autostart_applied.
        EXPECT_EQ(load_settings(app.app_dir() / "settings.json"), fresh);
        auto kept = files_starting(app.app_dir(), "settings.json.bad-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(TempDir::read(kept[0]), c.settings);

        auto root = (*st)->paths.data_root;
        // The rewritten pointer names the data root the start settled on, and the notice names the
        // kept copy, what the old pointer named and that root, ending in one newline.
        EXPECT_EQ(json::parse(TempDir::read(app.app_dir() / "data_location.json")).value()["path"], root.string());
        auto pointers = files_starting(app.app_dir(), "data_location.json.bad-");
        ASSERT_EQ(pointers.size(), 1u);
        EXPECT_EQ(TempDir::read(pointers[0]), c.pointer);
        EXPECT_EQ(err, fmt::format("data_location.json could not be used and is kept as \"{}\"; it named {}; "
                                   "the data folder is now \"{}\"\n",
                                   pointers[0].string(), c.named, root.string()));
    }
    // A missing file is no damage: nothing is kept aside.
    TestApp app;
    std::vector<bool> calls;
    ::testing::internal::CaptureStderr();
    // A fresh TestApp has neither file, so the start prints nothing and keeps nothing aside.
    ASSERT_TRUE(start_with_autostart(app, calls));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(files_starting(app.app_dir(), "settings.json.bad-").empty());
    EXPECT_TRUE(files_starting(app.app_dir(), "data_location.json.bad-").empty());
}

TEST(Setup, FailedFirstRunSaveKeepsMemoryAndStarts) {
    TestApp app;
    std::vector<bool> calls;
    SetupInput in{.args = {"qelm"}, .locate = app.locate(), .handle = app.handle};
    // The application folder out of its place after the load makes the save fail.
    std::optional<FolderReplacedByFile> unwritable;
    // The folder becomes unwritable from inside apply_autostart, after the load, so only the save
    // that would record the choice fails and setup still returns the state.
    in.apply_autostart = [&](bool wanted) {
        calls.push_back(wanted);
        unwritable.emplace(app.app_dir());
    };
    in.show_window_fallback = false;
    auto st = setup_app(std::move(in)).value();
    unwritable.reset();
    EXPECT_EQ(calls, std::vector<bool>{true});
    // The failed save leaves autostart_applied false in memory, and no settings file or kept copy
    // exists.
    EXPECT_FALSE(settings_snapshot(*st).autostart_applied);
    EXPECT_TRUE(files_starting(app.app_dir(), "settings.json").empty());
}

TEST(Setup, AFolderWhereTheSettingsBelongIsMovedAsideAndTheFirstRunSaveWritesTheFile) {
    TestApp app;
    const auto settings = app.app_dir() / "settings.json";
    // A folder with a child sits where the file belongs; the start loads defaults and the
    // first-run save moves the folder aside whole, child included, before writing a regular file.
    std::filesystem::create_directories(settings / "child");
    std::vector<bool> calls;
    auto st = start_with_autostart(app, calls).value();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(settings_snapshot(*st).autostart_applied);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(settings)));
    EXPECT_TRUE(load_settings(settings).autostart_applied);
    auto kept = files_starting(app.app_dir(), "settings.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(kept[0] / "child"));
}

TEST(Setup, AStartThatCannotApplyTheLoginChoiceLeavesItUnrecorded) {
    TestApp app;
    // app.start passes no apply_autostart, so nothing is applied, recorded or written; the later
    // start with one still finds the choice unapplied and applies it.
    ASSERT_TRUE(app.start());  // no apply_autostart: as the command runner starts
    EXPECT_FALSE(settings_snapshot(*app.st).autostart_applied);
    EXPECT_FALSE(std::filesystem::exists(app.app_dir() / "settings.json"));
    std::vector<bool> calls;
    auto st = start_with_autostart(app, calls).value();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(load_settings(app.app_dir() / "settings.json").autostart_applied);
}

TEST(Setup, MinimizedFlagIsAnExactArgumentAnywhere) {
    TestApp app;
    // "--minimized" counts in any position, the first included; a different case, an "=1" suffix
    // or a leading space does not count.
    ASSERT_TRUE(app.start({"qelm", "--other", "--minimized"}));
    EXPECT_TRUE(STARTED_MINIMIZED);
    EXPECT_TRUE(commands::app::build_app_info(*app.st).start_minimized);
    ASSERT_TRUE(app.start({"--minimized"}));
    EXPECT_TRUE(STARTED_MINIMIZED);
    ASSERT_TRUE(app.start({"qelm", "--Minimized", "--minimized=1", " --minimized"}));
    EXPECT_FALSE(STARTED_MINIMIZED);
    EXPECT_FALSE(commands::app::build_app_info(*app.st).start_minimized);
}

TEST(Setup, MockModeNeedsTheDeveloperFlag) {
    struct Case {
        std::map<std::string, std::string> env;
        bool saved_mock;
        bool want;
    };
    // Without QELM_DEV set to "1" mock mode stays off whatever is saved or set; with it, either
    // the saved mock_mode or QELM_MOCK set to "yes" turns it on. The api client, the app info and
    // profiles must all agree.
    const Case cases[] = {
        {{}, true, false},
        {{{"QELM_MOCK", "1"}}, false, false},
        {{{"QELM_DEV", "1"}}, true, true},
        {{{"QELM_DEV", "1"}, {"QELM_MOCK", "yes"}}, false, true},
        {{{"QELM_DEV", "1"}}, false, false},
    };
    for (const Case& k : cases) {
        TestApp app(k.env);
        LauncherSettings s;
        s.mock_mode = k.saved_mock;
        ASSERT_TRUE(save_settings(app.app_dir() / "settings.json", s));
        ASSERT_TRUE(app.start());
        EXPECT_EQ(app.st->api->mock_mode(), k.want);
        EXPECT_EQ(commands::app::build_app_info(*app.st).mock, k.want);
        EXPECT_EQ(app.st->profiles.mock_mode(), k.want);
    }
}

TEST(Setup, TheServiceClientSharesTheModeFlag) {
    TestApp app(std::map<std::string, std::string>{{"QELM_API_BASE", "http://127.0.0.1:9/v1/"}});
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.st->api);
    // The configured base is kept without its trailing slash.
    EXPECT_EQ(app.st->api->base(), "http://127.0.0.1:9/v1");
    // Switching the api client's mode is seen by profiles at once, so the two read one shared
    // flag.
    app.st->api->set_mock_mode(true);
    EXPECT_TRUE(app.st->profiles.mock_mode());
    app.st->api->set_mock_mode(false);
    EXPECT_FALSE(app.st->profiles.mock_mode());
}

// Every outside request gives up once it has moved under a byte a second for 30 s (curl's
// low-speed limit), whichever client sends it: the tests run these timings scaled, so only
// this test holds the real number.
TEST(Setup, EveryOutsideRequestStallsAfterThirtySeconds) {
    using std::chrono::seconds;
    EXPECT_EQ(http::Options{}.stall_limit, seconds(30));
    EXPECT_EQ(TransferTimings{}.stall, seconds(30));
    EXPECT_EQ(read_config(test::env_of({})).timings.stall, seconds(30));
    // A full start is checked as well, so each client that setup builds carries the same limit.
    TestApp app;
    ASSERT_TRUE(app.start());
    EXPECT_EQ(app.st->config.timings.stall, seconds(30)) << "the downloads' limit";
    EXPECT_EQ(app.st->api->http().options().stall_limit, seconds(30)) << "the shared client's";
    EXPECT_EQ(commands::app::updater_config(*app.st).transfer.stall_limit, seconds(30)) << "the updater's";
}

TEST(Setup, AnUnreadableTestTrustAnchorStopsADevelopmentStart) {
    // In a development start an unreadable test trust anchor stops setup as internal, with the
    // message prefixed "http client: ".
    TestApp dev({{"QELM_DEV", "1"}, {"QELM_TEST_CA_FILE", "/nonexistent/ca.pem"}});
    auto st = dev.start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), AppError::Kind::internal);
    EXPECT_TRUE(st.error().text().starts_with("http client: ")) << st.error().text();
    // Outside development runs the variable is not read at all.
    TestApp release(std::map<std::string, std::string>{{"QELM_TEST_CA_FILE", "/nonexistent/ca.pem"}});
    EXPECT_TRUE(release.start());
}

TEST(Setup, AccountListIsReadStrictlyAndNeverWritten) {
    // The extra key "x" is ignored, missing fields take defaults (added_at 0, needs_reauth and
    // mock false) and a null skin_url becomes nullopt; writing an entry back gives every field in
    // order.
    const std::string good = R"([
        {"uuid": "u1", "name": "Alex", "skin_url": "https://t/s.png", "added_at": 5, "needs_reauth": true, "x": 1},
        {"uuid": "u2", "name": "Sam", "skin_url": null, "mock": true}
    ])";
    {
        TestApp app;
        app.dir().write((std::filesystem::path("data") / "org.qelm.launcher" / "accounts.json").string(), good);
        ASSERT_TRUE(app.start());
        ASSERT_EQ(app.st->accounts.size(), 2u);
        EXPECT_EQ(app.st->accounts[0], (McAccount{"u1", "Alex", "https://t/s.png", 5, true, false}));
        EXPECT_EQ(app.st->accounts[1], (McAccount{"u2", "Sam", std::nullopt, 0, false, true}));
        EXPECT_EQ(json::write(json::to_value(app.st->accounts[1])),
                  R"({"uuid":"u2","name":"Sam","skin_url":null,"added_at":0,"needs_reauth":false,"mock":true})");
    }
    // A missing name, a duplicate key, a negative added_at, a null mock, an object instead of a
    // list, or truncated text: any one of these empties the whole list, and the file keeps its
    // bytes.
    const char* bad[] = {
        R"([{"uuid": "u1", "name": "Alex"}, {"uuid": "u2"}])",
        R"([{"uuid": "u1", "name": "Alex", "name": "Sam"}])",
        R"([{"uuid": "u1", "name": "Alex", "added_at": -1}])",
        R"([{"uuid": "u1", "name": "Alex", "mock": null}])",
        R"({"uuid": "u1", "name": "Alex"})",
        "[",
    };
    for (const char* text : bad) {
        TestApp app;
        auto path =
            app.dir().write((std::filesystem::path("data") / "org.qelm.launcher" / "accounts.json").string(), text);
        ASSERT_TRUE(app.start());
        EXPECT_TRUE(app.st->accounts.empty()) << text;
        EXPECT_EQ(TempDir::read(path), text);
    }
}

TEST(Setup, FailuresThatStopTheStart) {
    {
        TestApp app;
        // A plain file named "data" stands where the folder tree must go, so no application folder
        // can be made and the start fails as io.
        app.dir().write("data", "");  // no application folder possible
        auto r = app.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    }
    {
        TestApp app;
        SetupInput in{.args = {"qelm"}, .locate = app.locate(), .handle = app.handle};
        in.show_window_fallback = false;
        // An error from create_tray is returned unchanged as setup's own error.
        in.create_tray = [](AppState&) -> Status { return fail(AppError::internal("no tray")); };
        auto r = setup_app(std::move(in));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::internal("no tray"));
    }
}

TEST(ShowWindowFallback, ShowsOnlyAHiddenWindowOfANormalStart) {
    app::RecordingHandle h;
    STARTED_MINIMIZED = false;
    show_window_fallback_step(h);  // already visible: nothing
    EXPECT_TRUE(h.window_requests().empty());

    // Hidden and minimised, but the start itself was minimised, so the fallback must leave the
    // window as it is.
    h.set_window_state({.visible = false, .minimized = true, .focused = false});
    STARTED_MINIMIZED = true;
    show_window_fallback_step(h);
    EXPECT_TRUE(h.window_requests().empty());

    STARTED_MINIMIZED = false;
    // A normal start with a hidden window gets exactly one show request.
    show_window_fallback_step(h);
    EXPECT_EQ(h.window_requests(), std::vector<WindowOp>{WindowOp::show});  // no unminimise, no focus
}

// The fallback covers a page that never showed the window: once anyone showed or hid it (the page,
// the tray, a game's launch that hides or closes it), its visibility is theirs.
TEST(ShowWindowFallback, LeavesAWindowSomeoneShowedOrHid) {
    STARTED_MINIMIZED = false;
    const WindowState hidden{.visible = false, .minimized = false, .focused = false};
    struct Row {
        const char* what;
        std::vector<WindowOp> before;  // asked of the window within the first 3 s
        bool query_fails = false;
    };
    const Row rows[] = {
        {"hidden by a game's launch", {WindowOp::hide}},
        {"closed to the tray by a game's launch", {WindowOp::close}},
        {"shown by the page, then hidden by a launch", {WindowOp::show, WindowOp::focus, WindowOp::hide}},
        {"a window that cannot say how it stands", {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        app::RecordingHandle h;
        // Each row's requests are made before the fallback runs; those requests, or a failed state
        // query, must keep the fallback from adding any, and the window stays hidden.
        h.set_window_state(hidden);
        for (WindowOp op : row.before) h.main_window(op);
        h.set_window_queries_fail(row.query_fails);
        show_window_fallback_step(h);
        EXPECT_EQ(h.window_requests(), row.before);
        EXPECT_FALSE(h.window_state().visible);
    }
}

TEST(ShowWindowFallback, FiresAboutThreeSecondsAfterSetup) {
    TestApp app;
    app.handle->set_window_state({.visible = false, .minimized = false, .focused = false});
    // The fallback is left on here; the loop polls every 50 ms for up to 60 s and expects one show
    // no earlier than 2.9 s after setup began.
    SetupInput in{.args = {"qelm"}, .locate = app.locate(), .handle = app.handle};
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(setup_app(std::move(in)));
    while (app.handle->window_requests().empty() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app.handle->window_requests(), std::vector<WindowOp>{WindowOp::show});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace qelm::lib
