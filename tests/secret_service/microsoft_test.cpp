// The Xbox and game-services chain, the game token provider and the browser sign-in,
// against fake outside hosts on 127.0.0.1 and the real Secret Service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/minecraft.hpp"
#include "platform/whatwg_url.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "support/failure.hpp"
#include "support/fake_service.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "systems/api/secrets.hpp"
#include "systems/microsoft/xbox.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm::microsoft {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;

// Canned answer of the first Xbox step. Its token "user-token" must reappear in the XSTS request's
// UserTokens. Its hash-1 is not the hash the game login uses (see xsts_ok).
const char* const user_ok = R"({"Token":"user-token","DisplayClaims":{"xui":[{"uhs":"hash-1"}]}})";
// XSTS answer. Its hash-2 and token together form the identity string "XBL3.0 x=hash-2;xsts-token"
// that the game-services login receives.
const char* const xsts_ok = R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"hash-2"}]}})";

// Fixture that points every outside endpoint at one fake service on 127.0.0.1. It preloads a
// successful reply for each step of the chain, so a test only overrides the step it wants to fail.
// Setting textures.example as the texture host gives the skin cases a host to compare URLs
// against.
class Chain : public ::testing::Test {
protected:
    void SetUp() override {
        st = app.start().value();
        Endpoints& ep = st->config.endpoints;
        // The chained assignment gives all five endpoints the fake's base URL. One request log
        // therefore shows the whole chain in order.
        ep.identity = ep.xbox_user = ep.xsts = ep.game_services = ep.session_server = service.base();
        ep.texture_host = "textures.example";
        st->config.ms_client_id = "client-1";
        service.reply("POST", "/user/authenticate", 200, user_ok);
        service.reply("POST", "/xsts/authorize", 200, xsts_ok);
        // expires_in 3600 is what the first test brackets the stored expiry against. game-1 is the
        // token later expected in the profile request's bearer header and in the session join.
        login_answers(200, R"({"access_token":"game-1","expires_in":3600})");
        profile_answers("uuid-1", "Alex");
        // Answer to the refresh-token grant that valid_game_token sends when renewing. refresh-2
        // is expected to replace the stored refresh token afterwards.
        service.reply("POST", "/consumers/oauth2/v2.0/token", 200,
                      R"({"access_token":"ms-2","refresh_token":"refresh-2"})");
    }
    // Registers a new reply for the game login. Later calls in the same test see this body instead
    // of the one from SetUp.
    void login_answers(int status, std::string body) {
        service.reply("POST", "/authentication/login_with_xbox", status, std::move(body));
    }
    // The doubled braces escape fmt's placeholder syntax, so the body is a literal JSON object
    // with an empty skins array.
    void profile_answers(std::string id, std::string name) {
        service.reply("GET", "/minecraft/profile", 200,
                      fmt::format(R"({{"id":"{}","name":"{}","skins":[]}})", id, name));
    }
    // Maps an absent secret to "(none)" so assertions compare plain strings. The outer value()
    // requires the read itself to succeed.
    std::string secret(const std::string& name) { return api::read_secret(name).value().value_or("(none)"); }

    // Declared before app on purpose: members initialize in declaration order, and app's
    // initializer already calls service.base().
    test::FakeService service;
    test::TestApp app{{{"QELM_API_BASE", service.base()}}};
    std::shared_ptr<AppState> st;
};

// Happy path. It checks each request the chain sends, then the three things it stores: the refresh
// token, the game token and the accounts file.
TEST_F(Chain, SignsInStoresSecretsAndTheAccount) {
    // Taken before the sign-in so the stored expiry can be bracketed between two real clock
    // readings.
    auto before = fsutil::now_unix();
    auto acc = complete_sign_in(*st, {"ms-1", "refresh-1", 0}).value();
    EXPECT_EQ(acc.uuid, "uuid-1");
    EXPECT_EQ(acc.name, "Alex");

    auto log = service.requests();
    // Exactly four requests: user token, XSTS, game login and profile. The refresh grant is not
    // involved when the caller already supplies the tokens.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].body,
              fmt::format(R"({{"Properties":{{"AuthMethod":"RPS","RpsTicket":"d=ms-1","SiteName":"127.0.0.1"}},)"
                          R"("RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"}})"));
    EXPECT_EQ(log[0].header("Accept"), "application/json");
    EXPECT_EQ(log[1].body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["user-token"]},)"
                           R"("RelyingParty":"rp://127.0.0.1/","TokenType":"JWT"})");
    // The login uses the XSTS hash (hash-2), not the one from the user step. This request, unlike
    // the first, is not sent with a JSON Accept header.
    EXPECT_EQ(log[2].body, R"({"identityToken":"XBL3.0 x=hash-2;xsts-token"})");
    EXPECT_NE(log[2].header("Accept"), "application/json");
    EXPECT_EQ(log[3].header("Authorization"), "Bearer game-1");

    EXPECT_EQ(secret("ms-refresh:uuid-1"), "refresh-1");
    auto token = load_game_token("mc-token:uuid-1").value().value();
    EXPECT_EQ(token.access_token, "game-1");
    // expires_at must be the sign-in time plus expires_in. With a 3600 s answer it lies between
    // before+3600 and now+3600.
    EXPECT_GE(token.expires_at, before + 3600);
    EXPECT_LE(token.expires_at, fsutil::now_unix() + 3600);
    EXPECT_EQ(load_accounts(st->accounts_path), std::vector<McAccount>{acc});

    // A second sign-in without a refresh token keeps the stored one; no expires_in means a day.
    login_answers(200, R"({"access_token":"game-2"})");
    // The empty refresh token in the input must not overwrite the stored refresh-1.
    ASSERT_TRUE(complete_sign_in(*st, {"ms-1", "", 0}));
    EXPECT_EQ(secret("ms-refresh:uuid-1"), "refresh-1");
    // Without expires_in the token lasts 86400 s, one day, counted from sign-in.
    EXPECT_GE(load_game_token("mc-token:uuid-1").value()->expires_at, before + 86400);
}

// Each case overrides one step's reply, in chain order. A failure at any step must leave no
// account and no stored refresh token.
TEST_F(Chain, RefusalsAtEachStep) {
    struct Case {
        const char* path;
        int status;
        std::string body;
        AppError error;
    };
    const std::string no_xbox =
        "This Microsoft account has no Xbox profile yet. Sign in once at the Xbox website to create one, then try "
        "again.";
    // Known XErr values give fixed messages. Other codes fall back to a message naming the HTTP
    // status and the code. An empty body yields code 0.
    const Case cases[] = {
        {"/user/authenticate", 401, "", AppError::microsoft("Xbox Live sign-in failed (401 Unauthorized)")},
        {"/user/authenticate", 200, R"({"Token":"t","DisplayClaims":{"xui":[]}})",
         AppError::microsoft("Xbox Live returned no user hash")},
        {"/xsts/authorize", 401, R"({"XErr":2148916233})", AppError::xbox(2148916233, no_xbox)},
        {"/xsts/authorize", 401, R"({"XErr":2148916227})",
         AppError::xbox(2148916227, "This Xbox account is banned from Xbox Live.")},
        {"/xsts/authorize", 403, R"({"XErr":2148916235})",
         AppError::xbox(2148916235, "Xbox Live is not available in your country or region.")},
        {"/xsts/authorize", 401, R"({"XErr":2148916236})",
         AppError::xbox(2148916236, "This account needs adult verification on the Xbox website before it can play.")},
        {"/xsts/authorize", 401, R"({"XErr":2148916237})",
         AppError::xbox(2148916237, "This account needs adult verification on the Xbox website before it can play.")},
        {"/xsts/authorize", 401, R"({"XErr":2148916238})",
         AppError::xbox(
             2148916238,
             "This is a child account. An adult has to add it to a Microsoft family group before it can play.")},
        {"/xsts/authorize", 401, "", AppError::xbox(0, "Xbox Live refused the sign-in (XSTS 401, 0).")},
        {"/xsts/authorize", 400, R"({"XErr":2148916230})",
         AppError::xbox(2148916230, "Xbox Live refused the sign-in (XSTS 400, 2148916230).")},
        {"/authentication/login_with_xbox", 403, "",
         AppError::not_configured("This launcher's Azure app is not yet approved by Mojang for Minecraft sign-in.")},
        {"/authentication/login_with_xbox", 429, "", AppError::rate_limited(std::nullopt)},
        {"/authentication/login_with_xbox", 204, "", AppError::microsoft("Minecraft services sign-in failed (204)")},
        {"/authentication/login_with_xbox", 200, "{}", AppError::internal("")},  // decode: checked by prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.path, c.status, c.body));
        // Re-running SetUp restarts the state and reinstalls the default replies, so one case's
        // override never leaks into the next.
        SetUp();
        service.reply("POST", c.path, c.status, c.body);
        auto r = complete_sign_in(*st, {"ms-1", "refresh-1", 0});
        ASSERT_FALSE(r);
        // Decode failures carry parser detail that varies, so only the message prefix is compared.
        if (c.error.kind() == Kind::internal)
            EXPECT_TRUE(r.error().text().starts_with("unexpected response from server: ")) << r.error().debug();
        else EXPECT_EQ(r.error(), c.error) << r.error().debug();
        EXPECT_TRUE(st->accounts.empty());
        EXPECT_EQ(secret("ms-refresh:uuid-1"), "(none)");
    }
}

// The profile is the last step of the chain. A 404 there must still leave nothing behind: no
// accounts file, no refresh token, no game token.
TEST_F(Chain, AProfileNotFoundStoresNothing) {
    service.reply("GET", "/minecraft/profile", 404, "");
    auto r = complete_sign_in(*st, {"ms-1", "refresh-1", 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::microsoft);
    EXPECT_TRUE(st->accounts.empty());
    EXPECT_FALSE(fs::exists(st->accounts_path));
    EXPECT_EQ(secret("ms-refresh:uuid-1"), "(none)");
    EXPECT_EQ(secret("mc-token:uuid-1"), "(none)");
}

// fetch_game_profile is called directly here, apart from the sign-in, to check how each answer
// becomes a profile or an error.
TEST_F(Chain, GameProfileAnswersAndSkins) {
    const std::string own =
        "This Microsoft account doesn't own Minecraft: Java Edition (or hasn't picked a username yet).";
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> skin;  // "error" for a failure
        std::optional<AppError> error;
    };
    // Case one expects the uppercase ACTIVE entry, http scheme kept, over an earlier INACTIVE and
    // a later lowercase one. Case two, whose first lowercase entry is on another host, expects no
    // skin at all. A profile without a skins array also gives none.
    const Case cases[] = {
        {200,
         R"({"id":"u","name":"n","skins":[{"state":"INACTIVE","url":"https://textures.example/0"},)"
         R"({"state":"ACTIVE","url":"http://textures.example/1"},{"state":"active","url":"https://textures.example/2"}]})",
         "https://textures.example/1", std::nullopt},
        {200,
         R"({"id":"u","name":"n","skins":[{"state":"active","url":"https://evil.example/1"},)"
         R"({"state":"active","url":"https://textures.example/2"}]})",
         std::nullopt, std::nullopt},
        {200, R"({"id":"u","name":"n"})", std::nullopt, std::nullopt},
        {401, "", std::nullopt, AppError::reauth_required("this Minecraft account")},
        {404, "", std::nullopt, AppError::microsoft(own)},
        {500, "", std::nullopt, AppError::microsoft("Could not load the Minecraft profile (500)")},
    };
    // No SetUp between cases: each reply simply replaces the previous one for the profile path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.reply("GET", "/minecraft/profile", c.status, c.body);
        auto p = xbox::fetch_game_profile(st->api->http(), st->config.endpoints, "tok");
        // Error cases compare the whole AppError and skip the skin check.
        if (c.error) {
            EXPECT_EQ(test::error_of(p), *c.error);
            continue;
        }
        ASSERT_TRUE(p) << p.error().debug();
        EXPECT_EQ(p->skin_url, c.skin);
    }
    // A profile of 100 MiB, or one that never ends, is refused while it arrives.
    for (auto announced : {std::optional<std::uint64_t>(100ull << 20), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(announced ? "100 MiB announced" : "endless");
        service.flood("GET", "/minecraft/profile", announced);
        auto p = xbox::fetch_game_profile(st->api->http(), st->config.endpoints, "tok");
        ASSERT_FALSE(p);
        // Both floods end in the same error, whether a size was announced or not, so the limit
        // does not depend on a declared length.
        EXPECT_EQ(p.error(), AppError::internal("unexpected response from server: answer too large"));
    }
}

// The steps build on each other. Each one leaves the stored token, the account flag and the config
// as the next step needs them.
TEST_F(Chain, GameTokenCachedRefreshedOrFlagged) {
    ASSERT_TRUE(upsert_account(*st, McAccount{"uuid-1", "Alex", std::nullopt, 1, false, false}));
    // Writes a token expiring `left` seconds from now, in the same JSON form that load_game_token
    // reads.
    auto store_token = [](std::string tok, std::uint64_t left) {
        ASSERT_TRUE(
            api::write_secret("mc-token:uuid-1", json::write(json::to_value(McToken{tok, fsutil::now_unix() + left}))));
    };
    EXPECT_EQ(test::error_of(valid_game_token(*st, "nobody")), AppError::no_minecraft_account());

    // Plenty left: cached, no network (even with a flagged account and no client id).
    store_token("cached", 3600);
    // The account is flagged and the client id removed, yet a token with plenty of time left is
    // still returned without any request.
    ASSERT_TRUE(mark_needs_reauth(*st, "uuid-1"));
    st->config.ms_client_id.reset();
    EXPECT_EQ(valid_game_token(*st, "uuid-1").value(), "cached");
    EXPECT_TRUE(service.requests().empty());

    // Close to expiry with no client id: not configured.
    store_token("old", 500);
    EXPECT_EQ(test::error_of(valid_game_token(*st, "uuid-1")),
              AppError::not_configured("Microsoft sign-in is not configured in this build."));
    st->config.ms_client_id = "client-1";

    // No refresh token stored: flagged and asked to sign in again by name.
    ASSERT_TRUE(upsert_account(*st, McAccount{"uuid-1", "Alex", std::nullopt, 1, false, false}));
    // No refresh secret is stored yet, so the call asks for a fresh sign-in, naming the account's
    // display name.
    EXPECT_EQ(test::error_of(valid_game_token(*st, "uuid-1")), AppError::reauth_required("Alex"));
    // Read back from the accounts file, so the flag must be persisted, not only set in memory.
    EXPECT_TRUE(load_accounts(st->accounts_path).at(0).needs_reauth);

    // A refused grant: flagged, the refresh token stays.
    ASSERT_TRUE(api::write_secret("ms-refresh:uuid-1", "refresh-1"));
    ASSERT_TRUE(upsert_account(*st, McAccount{"uuid-1", "Alex", std::nullopt, 1, false, false}));
    // A refused grant flags the account, but the refresh token is kept rather than deleted.
    service.reply("POST", "/consumers/oauth2/v2.0/token", 400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(test::error_of(valid_game_token(*st, "uuid-1")), AppError::reauth_required("Alex"));
    EXPECT_TRUE(find_account(*st, false, "uuid-1")->needs_reauth);
    EXPECT_EQ(secret("ms-refresh:uuid-1"), "refresh-1");

    // The margin is strict on the given clock: 601 s left is cached, 600 s renews; the renewal
    // stores the new tokens and clears the flag.
    service.reply("POST", "/consumers/oauth2/v2.0/token", 200,
                  R"({"access_token":"ms-2","refresh_token":"refresh-2"})");
    // A fixed clock, passed as a function pointer. Unary plus converts the captureless lambda. t0
    // being constexpr lets the lambda use it without a capture.
    constexpr std::uint64_t t0 = 1'800'000'000;
    auto at_t0 = +[]() -> std::uint64_t { return t0; };
    ASSERT_TRUE(api::write_secret("mc-token:uuid-1", json::write(json::to_value(McToken{"edge", t0 + 601}))));
    service.clear_log();
    // 601 s left is more than the 600 s margin: the cached token is returned and the cleared log
    // stays empty.
    EXPECT_EQ(valid_game_token(*st, "uuid-1", at_t0).value(), "edge");
    EXPECT_TRUE(service.requests().empty());
    ASSERT_TRUE(api::write_secret("mc-token:uuid-1", json::write(json::to_value(McToken{"edge", t0 + 600}))));
    // Exactly 600 s left renews. The grant's ms-2 runs through the default chain, whose login
    // answers game-1.
    EXPECT_EQ(valid_game_token(*st, "uuid-1", at_t0).value(), "game-1");
    // The log was cleared before these calls, so its first entry is the refresh grant.
    auto form = service.requests().at(0).body;
    EXPECT_EQ(
        form,
        "client_id=client-1&grant_type=refresh_token&refresh_token=refresh-1&scope=XboxLive.signin+offline_access");
    EXPECT_EQ(secret("ms-refresh:uuid-1"), "refresh-2");
    EXPECT_FALSE(find_account(*st, false, "uuid-1")->needs_reauth);

    // A damaged cached token refreshes; a refresh that lands on another profile is refused.
    ASSERT_TRUE(api::write_secret("mc-token:uuid-1", "not json"));
    profile_answers("uuid-2", "Other");
    // The refresh succeeds but the profile now names uuid-2, which differs from the requested
    // uuid-1, so the call is refused.
    EXPECT_EQ(test::error_of(valid_game_token(*st, "uuid-1")),
              AppError::microsoft("Signed in to a different Minecraft account than expected"));
    // Even so, an account for uuid-2 is found after the refused refresh.
    EXPECT_TRUE(find_account(*st, false, "uuid-2"));

    // Unreachable endpoint: network, no flag.
    st->config.endpoints.identity = fmt::format("http://127.0.0.1:{}", test::closed_port());
    EXPECT_EQ(test::error_kind(valid_game_token(*st, "uuid-1")), Kind::network);
    EXPECT_FALSE(find_account(*st, false, "uuid-1")->needs_reauth);
}

// Sets up a real uuid-1 with secrets, a second uuid-1 record whose last field is true (the mock
// twin), and a real uuid-3.
TEST_F(Chain, RemovingARealAccountDeletesItsSecretsAndMovesTheSelection) {
    ASSERT_TRUE(complete_sign_in(*st, {"ms-1", "refresh-1", 0}));
    ASSERT_TRUE(upsert_account(*st, McAccount{"uuid-1", "MockTwin", std::nullopt, 1, false, true}));
    ASSERT_TRUE(upsert_account(*st, McAccount{"uuid-3", "Sam", std::nullopt, 1, false, false}));
    ASSERT_TRUE(commands::minecraft::mc_select_account(*st, "uuid-1"));
    // Removing the selected account moves the selection to the other real account, uuid-3.
    auto settings = commands::minecraft::mc_remove_account(*st, "uuid-1").value();
    EXPECT_EQ(settings.selected_account, "uuid-3");
    EXPECT_EQ(secret("ms-refresh:uuid-1"), "(none)");
    EXPECT_EQ(secret("mc-token:uuid-1"), "(none)");
    EXPECT_TRUE(find_account(*st, true, "uuid-1"));  // the mock twin stays
    // Sam and the twin remain.
    EXPECT_EQ(load_accounts(st->accounts_path).size(), 2u);
    // Removing Sam leaves only the twin, and no account is selected.
    EXPECT_FALSE(commands::minecraft::mc_remove_account(*st, "uuid-3").value().selected_account);
    // Removing an unknown uuid still succeeds and saves.
    EXPECT_TRUE(commands::minecraft::mc_remove_account(*st, "nobody"));
}

// ---- linking -------------------------------------------------------------------------

TEST_F(Chain, LinkJoinsTheSessionServerThenFinishesWithTheCurrentName) {
    // Puts a stored API session in place before linking.
    st->api->put_session(api::StoredSession{"acc-1", "ref-1", 0});
    const std::string uuid = "1234-abcd";
    ASSERT_TRUE(upsert_account(*st, McAccount{uuid, "OldName", std::nullopt, 1, false, false}));
    // With a refresh token stored, link_account can renew the game token. The renewal's default
    // replies give game-1, and the profile renames the account.
    ASSERT_TRUE(api::write_secret("ms-refresh:" + uuid, "refresh-1"));
    profile_answers(uuid, "NewName");  // the token refresh renames the account
    // Link start answers a three-element array: a nonce, a server id and a number. The nonce goes
    // into the finish body and the server id into the join.
    service.reply("POST", "/me/minecraft/link/start", 200, R"(["nonce-1","server-1",300])");
    service.reply("POST", "/me/minecraft/link/finish", 200, R"({"uuid":"1234abcd","name":"NewName","linked_at":null})");
    service.reply("GET", "/me", 200, R"({"id":"u1","email":"a@x","display_name":"A","minecraft":[]})");
    struct Case {
        int join_status;
        std::optional<AppError> error;
    };
    const Case cases[] = {
        {204, std::nullopt},
        {403, AppError::reauth_required("this Minecraft account")},
        {500, AppError::microsoft("Mojang session server refused the proof (500)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.join_status);
        // Only a status is given for the join, with no body.
        service.reply("POST", "/session/minecraft/join", c.join_status);
        // Cleared so that the collected paths belong to this call alone.
        service.clear_log();
        auto me = link_account(*st, uuid);
        std::vector<std::string> paths;
        for (const auto& r : service.requests()) paths.push_back(r.path());
        // When the join fails it is the last request sent: neither finish nor /me follows.
        if (c.error) {
            EXPECT_EQ(test::error_of(me), *c.error);
            EXPECT_EQ(paths.back(), "/session/minecraft/join");
            continue;
        }
        ASSERT_TRUE(me) << me.error().debug();
        EXPECT_EQ(me->id, "u1");
        auto log = service.requests();
        auto join = std::ranges::find_if(log, [](const auto& r) { return r.path() == "/session/minecraft/join"; });
        ASSERT_NE(join, log.end());
        // Join body: the game token, the uuid without dashes ("1234-abcd" becomes "1234abcd") and
        // the server id from link start.
        EXPECT_EQ(join->body, R"({"accessToken":"game-1","selectedProfile":"1234abcd","serverId":"server-1"})");
        // No Authorization header on the join.
        EXPECT_FALSE(join->header("Authorization"));
        auto finish = std::ranges::find_if(log, [](const auto& r) { return r.path() == "/me/minecraft/link/finish"; });
        ASSERT_NE(finish, log.end());
        // Compared as parsed JSON so key order does not matter. The username is the renamed
        // NewName, not the stored OldName.
        EXPECT_EQ(json::parse(finish->body).value(),
                  json::parse(R"({"nonce":"nonce-1","username":"NewName"})").value());
        // The link result is the /me answer fetched last.
        EXPECT_EQ(paths.back(), "/me");
    }
    // An empty finish answer is malformed; the other mode's accounts are not linkable.
    service.reply("POST", "/session/minecraft/join", 204);
    service.reply("POST", "/me/minecraft/link/finish", 204);
    // A 204 from finish has no body to decode, which is reported as malformed data.
    EXPECT_TRUE(test::error_of(link_account(*st, uuid), &AppError::text).value_or("").starts_with("malformed data: "));
    // In mock mode the same real account cannot be linked.
    st->api->set_mock_mode(true);
    EXPECT_EQ(test::error_of(link_account(*st, uuid)), AppError::no_minecraft_account());
}

// ---- the browser sign-in ---------------------------------------------------------------

// A PATH shim for xdg-open that writes the address it was asked to open.
class SignIn : public Chain {
protected:
    // Puts a shim directory at the front of PATH, so the browser launch runs a script that records
    // the address it was given.
    void SetUp() override {
        Chain::SetUp();
        shim_dir = app.dir() / "shim";
        fs::create_directories(shim_dir);
        opened = shim_dir / "opened.txt";
        // The script writes to a .part file and then renames it. The existence poll therefore
        // never reads a half-written URL.
        auto shim = app.dir().write("shim/xdg-open",
                                    fmt::format("#!/bin/sh\nprintf '%s' \"$1\" > '{}.part'\nmv '{}.part' '{}'\n",
                                                opened.string(), opened.string(), opened.string()));
        // owner_all includes execute permission, which the shim needs to run.
        fs::permissions(shim, fs::perms::owner_all);
        if (const char* p = std::getenv("PATH")) saved_path = p;
        // Falls back to /usr/bin:/bin when PATH was unset.
        std::string path = shim_dir.string() + ":" + saved_path.value_or("/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        // Port 0 lets the listener take a free port. The actual port then shows up in the
        // authorize URL's redirect_uri.
        st->config.ms_redirect = "http://localhost:0/cb";
    }

    // Tests change PATH; the next test in this process starts from the one before.
    void TearDown() override {
        // Restores PATH, or removes it if it was not set before this test.
        if (saved_path) setenv("PATH", saved_path->c_str(), 1);
        else unsetenv("PATH");
        Chain::TearDown();
    }

    std::optional<std::string> saved_path;

    // Runs add_account until the authorize page was opened, then brings the redirect.
    std::future<Result<McAccount>> start_and_redirect(int* port_out = nullptr) {
        // Removing the old file makes the poll wait for this run's URL, not a stale one.
        fs::remove(opened);
        // The task captures by reference, so the fixture must outlive the returned future. Every
        // caller calls get() within its own test.
        auto result = std::async(std::launch::async, [&] { return add_account(*st); });
        auto q = authorize_query();
        int port = port_of(q["redirect_uri"]);
        if (port_out) *port_out = port;
        // The callback carries the state the authorize URL advertised, so the listener accepts it.
        auto page =
            test::raw_exchange(port, fmt::format("GET /cb?code=the-code&state={} HTTP/1.1\r\n\r\n", q["state"]));
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
        return result;
    }

    // Waits for the shim and answers the authorize URL's query.
    std::map<std::string, std::string> authorize_query() {
        // Polls up to 600 × 50 ms, that is 30 s, for the shim's file.
        for (int i = 0; i < 600 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto url = whatwg::parse(test::TempDir::read(opened)).value();
        EXPECT_EQ(url.path, "/consumers/oauth2/v2.0/authorize");
        return url::parse_query(url.query.value_or(""));
    }
    // Reads the explicit port of a redirect address.
    static int port_of(const std::string& redirect) { return *whatwg::parse(redirect)->port; }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : app.handle->events())
            if (e.name == "ms://status") out.push_back(e.payload.get<std::string>());
        return out;
    }

    fs::path shim_dir;
    fs::path opened;
};

TEST_F(SignIn, BrowserRedirectExchangeAndSelection) {
    auto result = std::async(std::launch::async, [&] { return add_account(*st); });
    auto q = authorize_query();
    EXPECT_EQ(q["client_id"], "client-1");
    EXPECT_EQ(q["prompt"], "select_account");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    int port = port_of(q["redirect_uri"]);
    // The redirect keeps localhost and /cb but carries the real bound port.
    EXPECT_EQ(q["redirect_uri"], fmt::format("http://localhost:{}/cb", port));

    // A wrong state gets 400 and does not end the wait: the correct callback afterwards still
    // succeeds.
    auto forged = test::raw_exchange(port, "GET /cb?state=forged&code=x HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(forged.starts_with("HTTP/1.1 400 Bad Request"));
    auto page = test::raw_exchange(port, fmt::format("GET /cb?code=the-code&state={} HTTP/1.1\r\n\r\n", q["state"]));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK"));

    auto acc = result.get();
    ASSERT_TRUE(acc) << acc.error().debug();
    EXPECT_EQ(acc->uuid, "uuid-1");
    // The first request the fake sees is the code exchange, made after the redirect.
    auto exchange = service.requests().at(0);
    EXPECT_EQ(exchange.path(), "/consumers/oauth2/v2.0/token");
    auto form = url::parse_query(exchange.body);
    EXPECT_EQ(form["code"], "the-code");
    EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
    // The verifier sent with the exchange must hash, by S256, to the challenge the authorize URL
    // advertised.
    EXPECT_EQ(oauth::pkce_challenge(form["code_verifier"]), q["code_challenge"]);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"browser", "exchanging", "xbox", "done"}));
    EXPECT_EQ(lib::settings_snapshot(*st).selected_account, "uuid-1");
    // The cancel slot is emptied once the sign-in has finished.
    EXPECT_FALSE(st->sign_in_cancel.stop_possible());
    // The listener is gone once the wait is over.
    EXPECT_EQ(test::raw_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(SignIn, CancelEndsThePendingSignInAndOnlyItEmptiesTheSlot) {
    auto result = std::async(std::launch::async, [&] { return add_account(*st); });
    authorize_query();
    // Starts empty and is filled under the same mutex that guards the slot, so the copy is not
    // torn.
    std::stop_source first{std::nostopstate};
    {
        std::lock_guard lock(st->sign_in_cancel_mutex);
        first = st->sign_in_cancel;
    }
    ASSERT_TRUE(first.stop_possible());
    // Cancelling while the browser step waits ends add_account with a cancelled error and empties
    // the slot.
    ASSERT_TRUE(commands::minecraft::mc_cancel_sign_in(*st));
    EXPECT_EQ(test::error_of(result.get()), AppError::cancelled());
    EXPECT_FALSE(st->sign_in_cancel.stop_possible());
    EXPECT_TRUE(st->accounts.empty());

    // A second sign-in that fails after taking the slot gives a pending one's stop back.
    std::stop_source pending;
    // Plants another sign-in's stop source. A failing add_account must put it back, not clear it.
    st->sign_in_cancel = pending;
    fs::remove(opened);
    // With this PATH no xdg-open can be found, so the browser step fails.
    setenv("PATH", "/nonexistent", 1);  // no browser at all
    auto r = add_account(*st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::microsoft);
    EXPECT_TRUE(r.error().text().starts_with("could not open the browser: ")) << r.error().debug();
    // stop_source equality compares the shared stop state, so this checks that the same pending
    // source is back.
    EXPECT_TRUE(st->sign_in_cancel == pending);
    // A missing client id is refused before the slot is touched.
    st->config.ms_client_id.reset();
    EXPECT_EQ(test::error_of(add_account(*st)),
              AppError::not_configured("Microsoft sign-in is not configured in this build (QELM_MS_CLIENT_ID)."));
    EXPECT_TRUE(st->sign_in_cancel == pending);
}

// An XSTS refusal after the redirect ends on an xbox error. The statuses stop at "xbox", with no
// "done" and nothing stored or selected.
TEST_F(SignIn, AFailedChainSendsNoDone) {
    service.reply("POST", "/xsts/authorize", 401, R"({"XErr":2148916238})");
    auto r = start_and_redirect().get();
    EXPECT_EQ(test::error_kind(r), Kind::xbox);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"browser", "exchanging", "xbox"}));
    EXPECT_TRUE(st->accounts.empty());
    EXPECT_FALSE(lib::settings_snapshot(*st).selected_account);
}

// Holds a listener on a port and points the redirect at it. Binding fails with an io error before
// any status is sent or the shim runs.
TEST_F(SignIn, ABusyPortFailsWithIoBeforeTheBrowser) {
    auto held = oauth::Listeners::bind(0).value();
    st->config.ms_redirect = fmt::format("http://localhost:{}/cb", held.port());
    auto r = add_account(*st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::io) << r.error().debug();
    EXPECT_TRUE(statuses().empty());
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_FALSE(st->sign_in_cancel.stop_possible());
}

TEST_F(SignIn, TheFixedPortBindsAgainRightAfterASignIn) {
    // Learns a free port. The Listeners value is a temporary, destroyed at the end of the
    // statement.
    std::uint16_t fixed = oauth::Listeners::bind(0).value().port();
    st->config.ms_redirect = fmt::format("http://localhost:{}/cb", fixed);
    // Two rounds in a row show that the fixed port binds again right after a sign-in.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int port = 0;
        auto acc = start_and_redirect(&port).get();
        EXPECT_EQ(port, fixed);
        ASSERT_TRUE(acc) << acc.error().debug();
    }
    // After both rounds the port can still be bound.
    EXPECT_TRUE(oauth::Listeners::bind(fixed));
}

TEST_F(SignIn, ACancelAfterExchangingChangesNothing) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The token exchange blocks until released, holding the sign-in in the "exchanging" state. The
    // shared_future is captured by value, so the handler's copy stays valid.
    service.route("POST", "/consumers/oauth2/v2.0/token", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        res.set_content(R"({"access_token":"ms-2","refresh_token":"refresh-2"})", "application/json");
    });
    auto result = start_and_redirect();
    // Polls up to 600 × 10 ms, that is 6 s, for the second status.
    for (int i = 0; i < 600 && statuses().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(statuses(), (std::vector<std::string>{"browser", "exchanging"}));
    // The cancel reports success, yet once exchanging has begun the sign-in still completes,
    // stores the account and selects it.
    ASSERT_TRUE(commands::minecraft::mc_cancel_sign_in(*st));
    release.set_value();
    auto acc = result.get();
    ASSERT_TRUE(acc) << acc.error().debug();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"browser", "exchanging", "xbox", "done"}));
    EXPECT_TRUE(find_account(*st, false, "uuid-1"));
    EXPECT_EQ(lib::settings_snapshot(*st).selected_account, "uuid-1");
}

}  // namespace
}  // namespace qelm::microsoft
