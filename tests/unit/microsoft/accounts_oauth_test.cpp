// The account list file, the token endpoint and the loopback redirect listener.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include <fmt/format.h>

#include "state/state.hpp"
#include "support/failure.hpp"
#include "support/fake_service.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "systems/microsoft/accounts.hpp"
#include "systems/microsoft/oauth.hpp"

namespace qelm::microsoft {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;

// Builds an account with no skin URL, an added_at of 100 and needs_reauth false; the fields go in
// the order uuid, name, skin_url, added_at, needs_reauth, mock, which is also the key order
// expected in the saved JSON below.
McAccount account(std::string uuid, std::string name, bool mock = false) {
    return McAccount{std::move(uuid), std::move(name), std::nullopt, 100, false, mock};
}

// Saving into a folder that does not exist yet must succeed, and an empty list is written
// compactly as "[]". A non-empty list is written with two-space indentation, and an absent skin
// URL becomes null.
TEST(AccountsFile, WrittenPrettyInFieldOrderAndReadBack) {
    test::TempDir dir;
    auto path = dir / "app" / "accounts.json";
    ASSERT_TRUE(save_accounts(path, {}));
    EXPECT_EQ(test::TempDir::read(path), "[]");
    std::vector<McAccount> list = {account("u1", "Alex"), account("u2", "Sam", true)};
    list[0].skin_url = "https://textures.example/a";
    list[1].needs_reauth = true;
    ASSERT_TRUE(save_accounts(path, list));
    EXPECT_EQ(
        test::TempDir::read(path),
        "[\n  {\n    \"uuid\": \"u1\",\n    \"name\": \"Alex\",\n    \"skin_url\": \"https://textures.example/a\",\n"
        "    \"added_at\": 100,\n    \"needs_reauth\": false,\n    \"mock\": false\n  },\n"
        "  {\n    \"uuid\": \"u2\",\n    \"name\": \"Sam\",\n    \"skin_url\": null,\n    \"added_at\": 100,\n"
        "    \"needs_reauth\": true,\n    \"mock\": true\n  }\n]");
    EXPECT_EQ(load_accounts(path), list);
    // The temporary sibling used while writing must be gone once a save succeeds, so a finished
    // save leaves only accounts.json.
    EXPECT_FALSE(fs::exists(dir / "app" / "accounts.json.tmp"));
}

TEST(AccountsFile, ToleratesMissingKeysAndKeepsADamagedFileAsideAtTheNextSave) {
    test::TempDir dir;
    auto path = dir / "accounts.json";
    EXPECT_TRUE(load_accounts(path).empty());  // missing: nothing, nothing written
    // Loading a missing file must not create it or anything else in the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    dir.write("accounts.json", R"([{"uuid":"u","name":"n","extra":1}])");
    // An unknown key such as "extra" is ignored, and the absent skin_url, added_at, needs_reauth
    // and mock fall back to nullopt, 0, false and false.
    EXPECT_EQ(load_accounts(path), (std::vector<McAccount>{McAccount{"u", "n", std::nullopt, 0, false, false}}));
    // A list of a few small records: a file as long as a mebibyte still reads, one byte more
    // does not.
    const std::string listed = R"([{"uuid":"u","name":"n"}])";
    // The spaces pad the file to exactly 1 << 20 = 1048576 bytes, the largest size still accepted.
    dir.write("accounts.json", listed + std::string((1 << 20) - listed.size(), ' '));
    EXPECT_EQ(load_accounts(path).size(), 1u);

    // Cases are a second record lacking "name", an object instead of an array, a duplicated key,
    // text that is not JSON, and a file one byte over the limit; each must load as an empty list.
    for (const std::string& bad :
         {std::string(R"([{"uuid":"u","name":"n"},{"uuid":"v"}])"), std::string(R"({"uuid":"u","name":"n"})"),
          std::string(R"([{"uuid":"u","name":"n","name":"m"}])"), std::string("not json"),
          listed + std::string((1 << 20) + 1 - listed.size(), ' ')}) {
        SCOPED_TRACE(bad.substr(0, 40));
        test::TempDir d;
        auto p = d.write("accounts.json", bad);
        EXPECT_TRUE(load_accounts(p).empty());
        EXPECT_EQ(test::TempDir::read(p), bad);  // reading never writes
        // The save that follows a damaged file moves the old bytes to a file whose name starts
        // with "accounts.json.bad-" and keeps them unchanged.
        ASSERT_TRUE(save_accounts(p, {account("u", "n")}));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(d.path()))
            if (e.path().filename().string().starts_with("accounts.json.bad-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::TempDir::read(aside[0]), bad);
        EXPECT_EQ(load_accounts(p).size(), 1u);
        ASSERT_TRUE(save_accounts(p, {}));  // a good file is simply replaced
        // Two entries are left, the new accounts.json and the single file set aside, because
        // saving over a good file sets nothing aside.
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);
    }
}

// An account is keyed by uuid together with its mock flag, so "u1" real and "u1" mock are separate
// entries in one list.
TEST(AccountsList, UpsertMarkAndRemoveKeepPlacesAndModes) {
    test::TestApp app;
    auto st = app.start().value();
    ASSERT_TRUE(upsert_account(*st, account("u1", "Alex")));
    ASSERT_TRUE(upsert_account(*st, account("u1", "MockAlex", true)));
    ASSERT_TRUE(upsert_account(*st, account("u2", "Sam")));
    ASSERT_TRUE(mark_needs_reauth(*st, "u1"));

    // This upsert of an existing u1 carries added_at 999 and needs_reauth true, yet the stored
    // result keeps added_at 100 and clears needs_reauth, taking only the name and skin URL; u1
    // also stays first.
    McAccount again{"u1", "Alex2", "https://t/s", 999, true, false};
    ASSERT_TRUE(upsert_account(*st, again));
    auto real = accounts_for_mode(*st, false);
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[0], (McAccount{"u1", "Alex2", "https://t/s", 100, false, false}));
    EXPECT_EQ(accounts_for_mode(*st, true), (std::vector<McAccount>{account("u1", "MockAlex", true)}));

    ASSERT_TRUE(mark_needs_reauth(*st, "nobody"));  // still rewrites the file
    // Removing u1 in mock mode must leave the real u1 untouched.
    ASSERT_TRUE(remove_account(*st, true, "u1"));
    EXPECT_TRUE(accounts_for_mode(*st, true).empty());
    EXPECT_TRUE(find_account(*st, false, "u1"));
    // Every change above must have been written through, so the file on disk matches the in-memory
    // list.
    EXPECT_EQ(load_accounts(st->accounts_path), st->accounts);
}

// ---- token endpoint --------------------------------------------------------------

TEST(TokenEndpoint, AnswersAndRefusals) {
    test::FakeService service;
    test::TestApp app{{{"QELM_API_BASE", service.base()}}};
    auto st = app.start().value();
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string text;  // the error's text, or the access token
    };
    // A 200 needs a string access_token, and a null refresh_token counts as malformed.
    // invalid_grant and interaction_required become reauth_required with a fixed text. Other
    // errors take the first line of the description, or the error code when the description is
    // empty or starts with a newline. A non-JSON 502 reports its status line, and a bare "{}"
    // gives empty text.
    const Case cases[] = {
        {200, R"({"access_token":"at","refresh_token":"rt","expires_in":5})", Kind::internal, "at"},
        {200, R"({"access_token":"at"})", Kind::internal, "at"},
        {200, R"({"refresh_token":"rt"})", Kind::internal, "malformed data"},
        {200, R"({"access_token":"at","refresh_token":null})", Kind::internal, "malformed data"},
        {400, R"({"error":"invalid_grant","error_description":"whatever"})", Kind::reauth_required,
         "your Microsoft account"},
        {400, R"({"error":"interaction_required"})", Kind::reauth_required, "your Microsoft account"},
        {400, R"({"error":"bad","error_description":"first line\r\nsecond"})", Kind::microsoft, "first line"},
        {400, R"({"error":"bad","error_description":""})", Kind::microsoft, "bad"},
        {400, R"({"error":"bad","error_description":"\nx"})", Kind::microsoft, "bad"},
        {502, "<html>down</html>", Kind::microsoft, "502 Bad Gateway"},
        {400, "{}", Kind::microsoft, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.reply("POST", "/consumers/oauth2/v2.0/token", c.status, c.body);
        auto r = oauth::request_ms_tokens(st->api->http(), service.base(),
                                          {{"grant_type", "refresh_token"}, {"scope", std::string(oauth::scope)}});
        // Only the successful cases expect the text "at".
        if (c.status == 200 && c.text == "at") {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->access_token, "at");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        // Malformed errors append detail after the prefix, so only the prefix is compared.
        if (c.text == "malformed data") EXPECT_TRUE(r.error().text().starts_with("malformed data: "));
        else EXPECT_EQ(r.error().text(), c.text);
    }
    auto sent = service.requests().front();
    // The parameters are form-encoded in the order given, with the space in the scope written as
    // '+'.
    EXPECT_EQ(sent.body, "grant_type=refresh_token&scope=XboxLive.signin+offline_access");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");

    // A refused connection on a closed port must surface as a network error.
    auto gone = oauth::request_ms_tokens(st->api->http(), fmt::format("http://127.0.0.1:{}", test::closed_port()), {});
    EXPECT_EQ(test::error_kind(gone), Kind::network);
    test::SilentServer silent;
    // A server that accepts but never answers, with a 300 ms limit, must give network "timed out".
    auto slow = oauth::request_ms_tokens(st->api->http(), silent.base(), {}, std::chrono::milliseconds(300));
    EXPECT_EQ(test::error_of(slow), AppError::network("timed out"));
}

// ---- redirect ----------------------------------------------------------------------

TEST(Redirect, WhereTheListenerWaits) {
    // An unset or blank value gives port 3160 and "/auth". Otherwise only http to localhost (any
    // letter case) with an explicit port other than 80 is taken; its query and fragment are
    // dropped, and an empty path becomes "/". Anything else gives port 0 and "/".
    struct Case {
        std::optional<std::string> raw;
        std::uint16_t port;
        std::string path;
    };
    const Case cases[] = {
        {std::nullopt, 3160, "/auth"},
        {"   ", 3160, "/auth"},
        {"http://localhost:5000/cb?x=1#f", 5000, "/cb"},
        {"http://LOCALHOST:5000", 5000, "/"},
        {"http://127.0.0.1:5000/cb", 0, "/"},
        {"https://localhost:5000/cb", 0, "/"},
        {"http://localhost/cb", 0, "/"},
        {"http://localhost:80/cb", 0, "/"},
        {"not a url", 0, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("(unset)"));
        auto t = oauth::resolve_redirect(c.raw);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.path, c.path);
    }
    // A redirect URI whose path is "/" is written without it.
    EXPECT_EQ(oauth::redirect_uri(3160, "/auth"), "http://localhost:3160/auth");
    EXPECT_EQ(oauth::redirect_uri(41000, "/"), "http://localhost:41000");
    // The redirect URI is percent-encoded, while response type, mode, scope, S256 method and the
    // select_account prompt are fixed.
    EXPECT_EQ(oauth::authorize_url("https://id", "cid", "http://localhost:1/a", "ch", "st"),
              "https://id/consumers/oauth2/v2.0/authorize?client_id=cid&response_type=code&redirect_uri="
              "http%3A%2F%2Flocalhost%3A1%2Fa&response_mode=query&scope=XboxLive.signin+offline_access&"
              "code_challenge=ch&code_challenge_method=S256&state=st&prompt=select_account");
    // random_token(n) yields n random bytes in URL-safe Base64 without padding: 64 bytes give
    // ceil(64 * 4 / 3) = 86 characters and 24 bytes give 32. A 32-byte SHA-256 digest encodes to
    // 43 characters.
    auto verifier = oauth::random_token(64);
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(oauth::pkce_challenge(verifier).size(), 43u);
    EXPECT_EQ(oauth::random_token(24).size(), 32u);
    // SHA-256 in URL-safe Base64 without padding.
    EXPECT_EQ(oauth::pkce_challenge("dBjftJeZ4CVP-mJ0kqKqVqqV_lHvyP8oGZMNH6GJMNM"),
              "fVsGfRHxP97AN9926AzO0ElOJZRW5LnyP0t1EsvCCiY");
}

// Binds on port 0 so the system picks a free port. wait() runs wait_for_redirect on another thread
// for path "/auth" and state "S", and get() sends one raw request to that port.
class Listener : public ::testing::Test {
protected:
    Listener() : listeners(oauth::Listeners::bind(0).value()) {}

    // The limits are set before the thread starts, because the lambda reads them through this.
    std::future<Result<std::string>> wait(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        limits.read_timeout = read_timeout;
        return std::async(std::launch::async,
                          [this] { return oauth::wait_for_redirect(listeners, "/auth", "S", limits); });
    }
    std::string get(std::string_view target, bool v6 = false) {
        return test::raw_exchange(listeners.port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target), v6);
    }

    oauth::Listeners listeners;
    std::stop_source cancel;
    // This must stay declared after cancel, since it is built from cancel's token.
    oauth::WaitLimits limits{cancel.get_token()};
};

// Keeps everything before the first CRLF, for example "HTTP/1.1 404 Not Found".
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(Listener, StraysAreAnsweredAndTheRealRedirectWins) {
    auto result = wait();
    EXPECT_EQ(status_line(get("/favicon.ico")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(get("/auth/")), "HTTP/1.1 404 Not Found");
    // State "T" does not match "S", so the request is refused with 400 and the invalid-link page
    // while the wait goes on.
    auto forged = get("/auth?state=T&code=evil");
    EXPECT_EQ(status_line(forged), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(forged.contains("This sign-in link is not valid. Return to Qelm Client and try again."));
    EXPECT_TRUE(get("/auth").contains("This sign-in link is not valid."));
    // The right state with no code gets a plain "Bad request" page.
    EXPECT_TRUE(get("/auth?state=S").contains("<div>Bad request</div>"));
    test::raw_reset(listeners.port());  // a broken connection does not end the wait
    // Still pending after 200 ms: no stray request ended the wait.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // "code" appears twice and the result is the last value, with '+' decoded to a space and %2F
    // to '/'. The request goes over IPv6 when the listener has an IPv6 socket.
    auto ok = get("/auth?code=first&state=S&code=a+b%2Fc", listeners.has_v6());
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    EXPECT_TRUE(ok.contains("Signed in. You can close this tab and return to Qelm Client."));
    EXPECT_TRUE(ok.contains("color:#22C3F0"));
    EXPECT_TRUE(ok.contains("Connection: close\r\n"));
    auto body = ok.substr(ok.find("\r\n\r\n") + 4);
    // Content-Length must equal the byte count after the blank line that ends the headers.
    EXPECT_TRUE(ok.contains(fmt::format("Content-Length: {}\r\n", body.size())));
    EXPECT_TRUE(body.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>Qelm Client</title>"));
    EXPECT_EQ(result.get().value(), "a b/c");
}

TEST_F(Listener, ErrorsEndTheWait) {
    struct Case {
        std::string query;
        AppError error;
    };
    // access_denied means cancelled whatever its description. Other errors give a microsoft error
    // with the description, or the error code when there is none. An error wins even when a code
    // is also present.
    const Case cases[] = {
        {"?state=S&error=access_denied&error_description=nope", AppError::cancelled()},
        {"?state=S&error=server_error&error_description=it+broke", AppError::microsoft("it broke")},
        {"?state=S&error=server_error", AppError::microsoft("server_error")},
        {"?state=S&code=c&error=x", AppError::microsoft("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto result = wait();
        auto page = get("/auth" + c.query);
        EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
        EXPECT_TRUE(page.contains("Sign-in was cancelled or failed. You can close this tab."));
        EXPECT_TRUE(page.contains("#EF4444"));
        EXPECT_EQ(test::error_of(result.get()), c.error);
    }
}

TEST_F(Listener, SilentClientIsAnsweredAfterTheReadLimitAndCancelEndsTheWait) {
    auto result = wait(std::chrono::milliseconds(300));
    // Nothing sent: the empty head reads as target "/", which is not the expected path.
    EXPECT_EQ(status_line(test::raw_exchange(listeners.port(), "")), "HTTP/1.1 404 Not Found");
    // A stop request makes the pending wait end as cancelled.
    cancel.request_stop();
    EXPECT_EQ(test::error_of(result.get()), AppError::cancelled());

    // With no cancel token and a deadline already reached, the call returns at once with "sign-in
    // timed out".
    limits.cancel = {};
    limits.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(test::error_of(oauth::wait_for_redirect(listeners, "/auth", "S", limits)),
              AppError::microsoft("sign-in timed out"));
}

}  // namespace
}  // namespace qelm::microsoft
