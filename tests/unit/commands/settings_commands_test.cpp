// settings_set and set_mock_mode: what is saved, what follows the settings, and what the
// mock switch does.
#include "app/setup.hpp"
#include "commands/app.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "unit/commands/service_fixture.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands::app {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;

// Every test here starts signed in, as the base fixture leaves it, and can count the
// start-at-login requests and read what reached the service.
class SettingsCommands : public test::ServiceCommands {
protected:
    void SetUp() override {
        test::ServiceCommands::SetUp();
        // The hook only records each wanted value in call order, so a test checks both whether the
        // hook was asked and with what, and nothing on the machine changes.
        st->apply_autostart = [this](bool wanted) { autostart_calls.push_back(wanted); };
        // A default success for the profile update; a test that needs a refusal replaces it with a
        // later reply for the same route.
        service.reply("PATCH", "/me", 200, R"({"id":"u","email":"e","display_name":"d"})");
    }

    // Parses the text as the page would send it, so a test names only the keys it varies and every
    // other key takes the type's default.
    LauncherSettings page(std::string_view text) { return json::read_text<LauncherSettings>(text).value(); }

    std::vector<bool> autostart_calls;
};

TEST_F(SettingsCommands, TheSavedRecordIsNormalisedAndKeepsTheTwoLauncherOwnedKeys) {
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) {
        s.mock_mode = false;
        s.autostart_applied = true;
        s.language = "de";
    }));
    // Traced through the expectations below: ui_scale 200 comes back 130 and concurrent_downloads
    // 0 comes back 1, so out-of-range numbers are brought to a bound rather than refused, and an
    // unknown reduce_motion becomes "system".
    auto saved = settings_set(*st, page(R"({"ui_scale":200,"concurrent_downloads":0,"mock_mode":true,
                                            "autostart_applied":false,"reduce_motion":"sometimes"})"));
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_EQ(saved->ui_scale, 130);
    EXPECT_EQ(saved->concurrent_downloads, 1);
    EXPECT_EQ(saved->reduce_motion, "system");
    // mock_mode and autostart_applied belong to the launcher: the page's true and false are
    // dropped, and the stored false and true set above survive.
    EXPECT_FALSE(saved->mock_mode);
    EXPECT_TRUE(saved->autostart_applied);
    EXPECT_EQ(saved->language, "system");  // a missing key takes its default, not the current value
    // The command must leave the in-memory snapshot and the file on disk holding the same record
    // it returns.
    EXPECT_EQ(lib::settings_snapshot(*st), *saved);
    EXPECT_EQ(lib::load_settings(st->settings_path()), *saved);
    EXPECT_TRUE(autostart_calls.empty());  // start_with_windows did not change
    EXPECT_TRUE(nothing_sent());
}

// The hook runs only when the saved value differs from the stored one: true gives no call, false
// gives [false], false again adds nothing, and true then gives [false, true].
TEST_F(SettingsCommands, StartAtLoginFollowsOnlyAChange) {
    ASSERT_TRUE(settings_set(*st, page(R"({"start_with_windows":true})")));
    EXPECT_TRUE(autostart_calls.empty());
    ASSERT_TRUE(settings_set(*st, page(R"({"start_with_windows":false})")));
    EXPECT_EQ(autostart_calls, std::vector<bool>{false});
    ASSERT_TRUE(settings_set(*st, page(R"({"start_with_windows":false})")));
    ASSERT_TRUE(settings_set(*st, page(R"({"start_with_windows":true})")));
    EXPECT_EQ(autostart_calls, (std::vector<bool>{false, true}));
}

// Turning the setting on while signed in updates the presence flag and sends one PATCH /me
// carrying only that key, with the stored session's bearer.
TEST_F(SettingsCommands, SharingTheServerAddressIsToldToTheServiceOnceWhileSignedIn) {
    ASSERT_TRUE(settings_set(*st, page(R"({"share_server_address":true})")));
    EXPECT_TRUE(st->presence_share_server->load());
    auto sent = only_request();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.path(), "/me");
    EXPECT_EQ(sent.body, R"({"presence_share_server":true})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer acc-1");

    // Clearing the log leaves the second call alone to check: the same sharing value with an
    // unrelated change sends nothing.
    service.clear_log();
    ASSERT_TRUE(settings_set(*st, page(R"({"share_server_address":true,"ui_scale":110})")));
    EXPECT_TRUE(nothing_sent());

    // A refusal of the service does not fail the command.
    service.reply("PATCH", "/me", 500, R"({"code":"internal"})");
    // The 500 still counts as one PATCH sent, but the command succeeds and the flag follows the
    // saved false.
    auto saved = settings_set(*st, page(R"({"share_server_address":false})"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->share_server_address);
    EXPECT_FALSE(st->presence_share_server->load());
    EXPECT_EQ(service.count("PATCH", "/me"), 1u);

    // With the session removed the flag still follows the setting, but no request is made.
    st->api->put_session(std::nullopt);
    service.clear_log();
    ASSERT_TRUE(settings_set(*st, page(R"({"share_server_address":true})")));
    EXPECT_TRUE(st->presence_share_server->load());
    EXPECT_TRUE(nothing_sent());
}

// Here setup_app builds the state itself, so this shows that the hook passed in its input is the
// same one settings_set calls later.
TEST(SettingsCommandsSetup, TheSetupsStartAtLoginServesTheSettingToo) {
    test::TestApp app;
    std::vector<bool> calls;
    lib::SetupInput in{.args = {"qelm"}, .locate = app.locate(), .handle = app.handle};
    in.apply_autostart = [&](bool wanted) { calls.push_back(wanted); };
    in.show_window_fallback = false;
    auto st = lib::setup_app(std::move(in)).value();
    EXPECT_EQ(calls, std::vector<bool>{true});  // the first start applies the default
    ASSERT_TRUE(settings_set(*st, json::read_text<LauncherSettings>(R"({"start_with_windows":false})").value()));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// closed_port gives a port with no listener, so the PATCH fails in transport, yet the saved record
// is still returned.
TEST(SettingsCommandsOffline, AnUnreachableServiceStillAnswersTheSavedRecord) {
    test::TestApp app{{{"QELM_API_BASE", "http://127.0.0.1:" + std::to_string(test::closed_port())}}};
    auto st = app.start().value();
    st->api->put_session(api::StoredSession{"a", "r", 0});
    auto saved = settings_set(*st, json::read_text<LauncherSettings>(R"({"share_server_address":true})").value());
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_TRUE(saved->share_server_address);
}

// The app folder is replaced by a file, so the save fails with io; no follow-up runs (hook,
// presence flag, PATCH), so they all come after a successful save.
TEST_F(SettingsCommands, AFailedSaveChangesNothing) {
    auto before = lib::settings_snapshot(*st);
    test::FolderReplacedByFile unwritable(st->paths.app_dir);
    auto r = settings_set(*st, page(R"({"start_with_windows":false,"share_server_address":true})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::io);
    EXPECT_EQ(lib::settings_snapshot(*st), before);
    EXPECT_TRUE(autostart_calls.empty());
    EXPECT_FALSE(st->presence_share_server->load());
    EXPECT_TRUE(nothing_sent());
}

// Without QELM_DEV the switch is refused before any step, so the running presence task and the
// session both survive; this test has no fixture, so it stops presence itself.
TEST(MockSwitch, RefusedOutsideDevelopmentRunsAndChangesNothing) {
    test::TestApp app;
    auto st = app.start().value();
    presence::start(st->handle, *st);
    st->api->put_session(api::StoredSession{"a", "r", 0});
    auto r = set_mock_mode(*st, false);
    ASSERT_FALSE(r);
    test::expect_error(r.error(), Kind::invalid, "Mock mode is only available in development builds");
    EXPECT_TRUE(presence::current_task(*st));
    EXPECT_TRUE(st->api->has_session());
    presence::stop(*st);
}

// With QELM_DEV set, each call (true, true, false) stops presence, drops the session and sets the
// mode in the client, the profiles, the snapshot and the file, even when the value is already
// current.
TEST(MockSwitch, EveryStepRunsEvenWhenTheModeDoesNotChange) {
    test::TestApp app{{{"QELM_DEV", "1"}}};
    auto st = app.start().value();
    for (bool enabled : {true, true, false}) {
        SCOPED_TRACE(enabled);
        presence::start(st->handle, *st);
        auto task = presence::current_task(*st);
        st->api->put_session(api::StoredSession{"a", "r", 0});
        auto info = set_mock_mode(*st, enabled);
        ASSERT_TRUE(info) << info.error().debug();
        EXPECT_EQ(info->mock, enabled);
        EXPECT_EQ(app_info(*st)->mock, enabled);
        EXPECT_EQ(st->api->mock_mode(), enabled);
        EXPECT_EQ(st->profiles.mock_mode(), enabled);
        EXPECT_EQ(lib::settings_snapshot(*st).mock_mode, enabled);
        EXPECT_EQ(lib::load_settings(st->settings_path()).mock_mode, enabled);
        EXPECT_FALSE(st->api->has_session());
        EXPECT_FALSE(presence::current_task(*st));
        // The task is taken before the call, so this checks that the old task itself ended, not
        // only that the state no longer holds it.
        EXPECT_TRUE(task->stopped());
    }
    // No sign-out event: the page is told by the answer.
    for (const auto& e : app.handle->events()) EXPECT_NE(e.name, "auth://signed-out");

    // A failed save keeps the switch but answers the error.
    test::FolderReplacedByFile unwritable(st->paths.app_dir);
    // After the failed save the client is already in mock mode while the stored setting keeps the
    // last loop's false, so the switch is applied before the save is tried.
    auto failed = set_mock_mode(*st, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::io);
    EXPECT_TRUE(st->api->mock_mode());
    EXPECT_FALSE(lib::settings_snapshot(*st).mock_mode);
}

}  // namespace
}  // namespace qelm::commands::app
