// Sign-in, session restore, sign-out and account deletion against a fake service, with
// the session kept in a real Secret Service.
#include "commands/account.hpp"
#include "commands/auth.hpp"
#include "support/failure.hpp"
#include "support/locked_keyring.hpp"
#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "unit/commands/service_fixture.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands {
namespace {

using test::answer;
using Kind = AppError::Kind;

// The user the fake service returns; login_answer places it under "user" and appends `tokens`
// right after it, so `tokens` must begin with a comma, e.g. login_answer(R"(,"access_token":"a")")
// gives {"user":{...},"access_token":"a"}.
const char* const me_json =
    R"({"id":"u1","email":"a@x","display_name":"Alex","minecraft_accounts":[{"uuid":"m","name":"N"}]})";

std::string login_answer(std::string tokens) { return std::string(R"({"user":)") + me_json + tokens + "}"; }
// Includes a null csrf_token and an unknown "extra" object, which sign-in must accept; expires_in
// 0 is kept as expiry 0.
const std::string good_tokens =
    R"(,"session_id":"s","access_token":"acc-9","refresh_token":"ref-9","expires_in":0,"csrf_token":null,"extra":{"a":1})";

// SetUp clears the in-memory session so each test starts signed out; stored() requires the store
// read to succeed and gives the text of the session entry, or nullopt when there is none.
class SessionCommands : public test::ServiceCommands {
protected:
    void SetUp() override {
        test::ServiceCommands::SetUp();
        st->api->put_session(std::nullopt);
    }
    void TearDown() override { presence::stop(*st); }

    std::optional<std::string> stored() { return api::read_secret("qelm-session").value(); }
};

// Shows how the form is cleaned: the email is trimmed, spaces are taken out of the code while a
// tab is kept, the password goes as typed, a blank code is left out and restore defaults to false.
TEST_F(SessionCommands, SignInSendsTheCleanedFormAndKeepsTheSession) {
    service.reply("POST", "/auth/login", 200, login_answer(good_tokens));
    struct Case {
        std::string email, password;
        std::optional<std::string> code;
        std::optional<bool> restore;
        std::string body;
    };
    // Worked cases: " 123 456 " becomes "123456"; "   " drops two_factor_code altogether;
    // "123\t456" is sent unchanged.
    const Case cases[] = {
        {" a@x ", " p w ", " 123 456 ", true,
         R"({"client":"launcher","email":"a@x","password":" p w ","restore":true,"two_factor_code":"123456"})"},
        {"no-at-sign", " ", "   ", std::nullopt,
         R"({"client":"launcher","email":"no-at-sign","password":" ","restore":false})"},
        {"a@x", "pw", "", false, R"({"client":"launcher","email":"a@x","password":"pw","restore":false})"},
        {"a@x", "pw", std::nullopt, std::nullopt,
         R"({"client":"launcher","email":"a@x","password":"pw","restore":false})"},
        {"a@x", "pw", "123\t456", std::nullopt,
         R"({"client":"launcher","email":"a@x","password":"pw","restore":false,"two_factor_code":"123\t456"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case starts with presence stopped and an empty log, so only its own request is
        // checked and its own task observed.
        presence::stop(*st);
        service.clear_log();
        auto me = auth::auth_login(*st, c.email, c.password, c.code, c.restore);
        ASSERT_TRUE(me) << me.error().debug();
        EXPECT_EQ((*me)["minecraft"][0]["name"], "N");
        EXPECT_EQ((*me)["presence_visible"], true);
        auto sent = only_request();
        EXPECT_EQ(sent.body, c.body);
        // Sign-in is sent without a bearer token.
        EXPECT_FALSE(sent.header("Authorization"));
        api::StoredSession session{"acc-9", "ref-9", 0};  // no expires_in: no known expiry
        EXPECT_EQ(st->api->session(), session);
        // The store holds exactly the serialized session memory holds, so the two agree after a
        // sign-in.
        EXPECT_EQ(stored(), session.serialize());
        EXPECT_TRUE(presence::current_task(*st));  // started before the answer
    }

    // A blank email or an empty password is refused before any request; a password of a single
    // space passed above, so the password is not trimmed for this check.
    for (auto [email, password] : {std::pair{"   ", "pw"}, std::pair{"a@x", ""}}) {
        service.clear_log();
        test::expect_error(auth::auth_login(*st, email, password, std::nullopt, std::nullopt), Kind::invalid,
                           "Enter your email and password");
        EXPECT_TRUE(nothing_sent());
    }
}

// An answer that is refused or cannot be read strictly leaves nothing behind: no session in memory
// or store and no presence task.
TEST_F(SessionCommands, SignInAnswersAreReadStrictly) {
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string message_start;
    };
    // A missing user, a missing refresh token, a fractional expires_in, a duplicate key and an
    // empty body with 200 or 204 all read as malformed; each refusal code maps to its own kind and
    // message.
    const Case cases[] = {
        {200, R"({"access_token":"a","refresh_token":"r"})", Kind::internal, "malformed data: "},
        {200, login_answer(R"(,"access_token":"a")"), Kind::internal, "the server returned no session tokens"},
        {200, login_answer(R"(,"access_token":"a","refresh_token":"r","expires_in":1.5)"), Kind::internal,
         "malformed data: "},
        {200, login_answer(R"(,"access_token":"a","access_token":"b","refresh_token":"r")"), Kind::internal,
         "malformed data: "},
        {200, "", Kind::internal, "malformed data: "},
        {204, "", Kind::internal, "malformed data: "},
        {401, R"({"code":"two_factor_required"})", Kind::two_factor_required, "Enter the code"},
        {403, R"({"code":"email_not_verified"})", Kind::api, "Please verify your email address first"},
        {403, R"({"code":"account_pending_deletion"})", Kind::api, "This account is scheduled for deletion"},
        {401, R"({"code":"invalid_credentials"})", Kind::api, "Wrong email or password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.reply("POST", "/auth/login", c.status, c.body);
        auto r = auth::auth_login(*st, "a@x", "pw", std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        EXPECT_TRUE(r.error().display().starts_with(c.message_start)) << r.error().display();
        EXPECT_FALSE(st->api->has_session());
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_FALSE(presence::current_task(*st));
    }
    // A session that runs out is kept with its expiry.
    service.reply("POST", "/auth/login", 200,
                  login_answer(R"(,"access_token":"a","refresh_token":"r","expires_in":3600)"));
    ASSERT_TRUE(auth::auth_login(*st, "a@x", "pw", std::nullopt, std::nullopt));
    // expires_in 3600 gives expires_at at least now + 3590, leaving ten seconds for the time
    // between the answer and this check.
    EXPECT_GE(st->api->session()->expires_at, st->api->now() + 3590);
}

// The steps share one store and one client, so each one starts from what the one before left.
TEST_F(SessionCommands, RestoreTellsSignedInSignedOutAndOffline) {
    // Nothing stored: signed out, nothing sent.
    EXPECT_EQ(json::to_value(*auth::auth_restore(*st)), json::parse(R"({"user":null,"offline":false})").value());
    EXPECT_TRUE(nothing_sent());

    // A stored text that is not a session reads as signed out and stays.
    ASSERT_TRUE(api::write_secret("qelm-session", "not json"));
    // The unreadable text is left in the store rather than deleted, and no session is taken into
    // memory.
    EXPECT_EQ(json::to_value(*auth::auth_restore(*st)), json::parse(R"({"user":null,"offline":false})").value());
    EXPECT_EQ(stored(), "not json");
    EXPECT_TRUE(nothing_sent());
    EXPECT_FALSE(st->api->has_session());

    // A readable session is used at once: GET /me carries its access token and presence starts.
    ASSERT_TRUE(api::write_secret("qelm-session", api::StoredSession{"acc-s", "ref-s", 0}.serialize()));
    service.reply("GET", "/me", 200, me_json);
    auto signed_in = auth::auth_restore(*st);
    ASSERT_TRUE(signed_in) << signed_in.error().debug();
    EXPECT_EQ(signed_in->user->id, "u1");
    EXPECT_FALSE(signed_in->offline);
    EXPECT_EQ(only_request().header("Authorization"), "Bearer acc-s");
    EXPECT_TRUE(presence::current_task(*st));
    presence::stop(*st);

    // A server error fails the restore as an api error without starting presence.
    service.reply("GET", "/me", 500, R"({"code":"internal"})");
    auto failed = auth::auth_restore(*st);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::api);
    EXPECT_FALSE(presence::current_task(*st));

    // Refused, and the refresh refused too: signed out, the session cleared with the event.
    service.reply("GET", "/me", 401, R"({"code":"invalid_token"})");
    service.reply("POST", "/auth/refresh", 401, R"({"code":"invalid_refresh_token"})");
    EXPECT_EQ(json::to_value(*auth::auth_restore(*st)), json::parse(R"({"user":null,"offline":false})").value());
    EXPECT_EQ(stored(), std::nullopt);
    // The last event raised is the forced sign-out.
    EXPECT_EQ(app.handle->events().back().name, "auth://signed-out");
}

// A kept session in a keyring that is locked and cannot be unlocked (no prompt can be shown):
// the store cannot be read, which is not the same as nothing stored. Each test has a store of
// its own, locked one way.
class LockedKeyring : public SessionCommands {
protected:
    // The session is written while the keyring is still open, so each test finds an item that
    // exists but cannot be read.
    void SetUp() override {
        SessionCommands::SetUp();
        ASSERT_TRUE(api::write_secret("qelm-session", api::StoredSession{"acc-s", "ref-s", 0}.serialize()));
    }
    // Restore and sign-out both stop at the store with a keychain error, nothing is sent and no
    // session enters memory.
    void expect_the_store_reported() {
        auto r = auth::auth_restore(*st);
        ASSERT_FALSE(r) << json::write(json::to_value(*r));
        EXPECT_EQ(r.error().kind(), Kind::keychain);
        EXPECT_EQ(r.error().display(), "Keychain: Couldn't access platform secure storage: the stored item is locked");
        EXPECT_TRUE(nothing_sent());
        EXPECT_FALSE(st->api->has_session());
        // Nor does a sign-out claim to have forgotten what it cannot reach.
        auto out = auth::auth_logout(*st);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), Kind::keychain);
    }
};

// Locks the login keyring over the bus after the session was written.
TEST_F(LockedKeyring, LockedOverTheBusRestoreReportsTheStoreInsteadOfSigningOut) {
    ASSERT_TRUE(test::lock_login_keyring());
    expect_the_store_reported();
}

// Restarts the store so its keyring has not been unlocked since it started.
TEST_F(LockedKeyring, NeverUnlockedSinceTheStoreStartedRestoreReportsTheStoreInsteadOfSigningOut) {
    test::RestartedStore fresh;
    ASSERT_TRUE(fresh.serving());
    expect_the_store_reported();
}

// A closed port makes every request fail to connect: restore reports offline with no user, keeps
// the stored session in memory and does not start presence.
TEST(SessionRestoreOffline, AnUnreachableServiceKeepsTheSessionInMemory) {
    test::TestApp app{{{"QELM_API_BASE", "http://127.0.0.1:" + std::to_string(test::closed_port())}}};
    auto st = app.start().value();
    api::StoredSession session{"acc", "ref", 0};
    ASSERT_TRUE(api::write_secret("qelm-session", session.serialize()));
    auto r = auth::auth_restore(*st);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(json::to_value(*r), json::parse(R"({"user":null,"offline":true})").value());
    EXPECT_EQ(st->api->session(), session);
    EXPECT_FALSE(presence::current_task(*st));
}

// In mock mode the plain entry is ignored and only "qelm-session-mock" is read; with it stored,
// restore signs in as the mock's user.
TEST(SessionRestoreMock, MockModeReadsOnlyItsOwnEntry) {
    test::TestApp app{{{"QELM_DEV", "1"}, {"QELM_MOCK", "1"}}};
    auto st = app.start().value();
    ASSERT_TRUE(api::write_secret("qelm-session", api::StoredSession{"labe-xoxfwj-5", "r", 0}.serialize()));
    EXPECT_FALSE(auth::auth_restore(*st)->user);
    ASSERT_TRUE(api::write_secret("qelm-session-mock", api::StoredSession{"labe-xoxfwj-5", "r", 0}.serialize()));
    auto r = auth::auth_restore(*st);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user->id, "u_7f3a9c");
    presence::stop(*st);
}

// Sign-out clears memory and store whether the service answers 204 or 500.
TEST_F(SessionCommands, SignOutClearsBothPlacesWhateverTheServiceSays) {
    service.reply("POST", "/auth/logout", 204);
    // No session: nothing is sent, the entry still goes.
    ASSERT_TRUE(api::write_secret("qelm-session", "left over"));
    ASSERT_TRUE(auth::auth_logout(*st));
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(stored(), std::nullopt);

    // Each pass signs in again and starts presence, so every sign-out has a session and a task to
    // clear.
    for (int status : {204, 500}) {
        service.reply("POST", "/auth/logout", status, status == 500 ? R"({"code":"internal"})" : "");
        ASSERT_TRUE(api::set_session(*st->api, api::StoredSession{"acc-2", "ref-2", 0}));
        presence::start(st->handle, *st);
        service.clear_log();
        ASSERT_TRUE(auth::auth_logout(*st));
        auto sent = only_request();
        EXPECT_EQ(sent.path(), "/auth/logout");
        EXPECT_EQ(sent.header("Authorization"), "Bearer acc-2");
        EXPECT_FALSE(st->api->has_session());
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_FALSE(presence::current_task(*st));
    }
    for (const auto& e : app.handle->events()) EXPECT_NE(e.name, "auth://signed-out");
}

// With the service unreachable, sign-out still succeeds and clears both memory and store.
TEST(SignOutOffline, AnUnreachableServiceStillSignsOut) {
    test::TestApp app{{{"QELM_API_BASE", "http://127.0.0.1:" + std::to_string(test::closed_port())}}};
    auto st = app.start().value();
    ASSERT_TRUE(api::set_session(*st->api, api::StoredSession{"acc", "ref", 0}));
    EXPECT_TRUE(auth::auth_logout(*st));
    EXPECT_FALSE(st->api->has_session());
    EXPECT_EQ(api::read_secret("qelm-session").value(), std::nullopt);
}

// An empty password is refused before any request is made.
TEST_F(SessionCommands, DeletionIsConfirmedThenTheSessionIsForgotten) {
    test::expect_error(account::account_delete(*st, "", "123456"), Kind::invalid, "Enter your password to confirm");
    EXPECT_TRUE(nothing_sent());

    // A password of " " is sent as typed, the code loses its spaces, and a blank or absent code is
    // left out of the body.
    const std::tuple<const char*, std::optional<std::string>, const char*> bodies[] = {
        {" ", " 123 456 ", R"({"password":" ","two_factor_code":"123456"})"},
        {"pw", "   ", R"({"password":"pw"})"},
        {"pw", std::nullopt, R"({"password":"pw"})"},
    };
    for (const auto& [password, code, body] : bodies) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(api::set_session(*st->api, api::StoredSession{"acc-3", "ref-3", 0}));
        presence::start(st->handle, *st);
        // The date is taken from purge_after and returned as scheduled_for; the other fields are
        // dropped.
        service.reply("DELETE", "/me", 202, R"({"purge_after":"2026-06-01T00:00:00Z","other":1})");
        service.clear_log();
        auto r = account::account_delete(*st, password, code);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(json::write(json::to_value(*r)), R"({"scheduled_for":"2026-06-01T00:00:00Z"})");
        auto sent = only_request();
        EXPECT_EQ(sent.body, body);
        EXPECT_EQ(sent.header("Authorization"), "Bearer acc-3");
        EXPECT_FALSE(st->api->has_session());
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_FALSE(presence::current_task(*st));
    }

    // An answer without a readable date leaves everything as it was.
    ASSERT_TRUE(api::set_session(*st->api, api::StoredSession{"acc-4", "ref-4", 0}));
    presence::start(st->handle, *st);
    // A 202 with unreadable dates, a 202 with "{}" and an empty 204 (bad[0] is 0 only for "") all
    // fail as malformed, leaving session, store and presence as they were.
    for (const char* bad : {R"({"scheduled_for":"a","purge_after":"b"})", "{}", ""}) {
        service.reply("DELETE", "/me", bad[0] ? 202 : 204, bad);
        auto r = account::account_delete(*st, "pw", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
        EXPECT_TRUE(st->api->has_session());
        EXPECT_TRUE(stored());
        EXPECT_TRUE(presence::current_task(*st));
    }
    // A refusal asking for a second factor also leaves the session in place.
    service.reply("DELETE", "/me", 401, R"({"code":"two_factor_required"})");
    EXPECT_EQ(test::error_kind(account::account_delete(*st, "pw", std::nullopt)), Kind::two_factor_required);
    EXPECT_TRUE(st->api->has_session());
    // Neither a deletion nor a failed one raises the forced sign-out event.
    for (const auto& e : app.handle->events()) EXPECT_NE(e.name, "auth://signed-out");
}

}  // namespace
}  // namespace qelm::commands
