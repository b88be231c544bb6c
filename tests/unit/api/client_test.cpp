/*
 * Drives ApiClient against a local FakeService, a closed port, a silent server, or TLS services
 * built from a TestCert, and checks both what goes out on the wire and what comes back. Each
 * request is built with `request` and sent through send_request or send_authed. The service's
 * recorded requests then show the headers, the body and the client port used. On failure, problem
 * codes, rate limits, transport errors and TLS refusals each become an AppError with its own kind,
 * status, code and display sentence. The ClientTest fixture builds a new service and a plain-HTTP
 * client for each test, so the recorded requests start empty.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <set>

#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "support/fake_service.hpp"
#include "app/dispatch.hpp"
#include "app/recording_handle.hpp"

namespace qelm::api {
namespace {

using test::FakeService;

// Creates a client over a new RecordingHandle and reports any creation failure with its debug
// text; `mock` goes straight through to ApiClient::create.
std::shared_ptr<ApiClient> client_for(const std::string& base, bool mock = false) {
    auto c = ApiClient::create(std::make_shared<app::RecordingHandle>(), base, mock);
    EXPECT_TRUE(c) << c.error().debug();
    return *c;
}

// The fields are, in order, method, path, extra headers (none), bearer (none) and body. The
// default body is none, which the tests below expect to go out as an empty body with no
// Content-Type.
ApiRequest request(std::string method, std::string path, RequestBody body = {}) {
    return {std::move(method), std::move(path), {}, std::nullopt, std::move(body)};
}

// The members are initialised in declaration order, and `client` reads `service.base()`, so
// `service` must stay declared first.
class ClientTest : public ::testing::Test {
protected:
    FakeService service;
    std::shared_ptr<ApiClient> client = client_for(service.base());
};

// A public request gets Accept and the service User-Agent from the client but no Authorization
// header, and a GET carries an empty body.
TEST_F(ClientTest, PublicRequestsCarryTheServiceHeadersAndNoToken) {
    service.reply("GET", "/health", 200, R"({"status":"ok"})");
    auto r = send_request(*client, request("GET", "/health"));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    ASSERT_EQ(service.requests().size(), 1u);
    const auto sent = service.requests()[0];
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Qelm Launcher 0.1.19 / linux");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(sent.body, "");
}

TEST_F(ClientTest, AuthenticatedRequestsSendTheBearerAndExactBodies) {
    service.reply("PATCH", "/me/things", 200, "{}");
    service.reply("PUT", "/me/avatar", 200, "{}");
    // put_session stores the session; send_authed then sends its access token, not the refresh
    // one, as the Bearer value.
    client->put_session(StoredSession{"acc-1", "ref-1", 0});

    json::Value body = json::Value::object();
    body["zeta"] = "é \"quoted\"";
    body["alpha"] = json::Value::array({1, 2.5, nullptr});
    body["mid"] = json::Value::object({{"b", true}, {"a", false}});
    // Extra headers keep their order, and a repeated name goes out twice instead of being merged.
    // The JSON body mixes non-ASCII text, quotes, a mixed array and a nested object, so the
    // expected string below fixes the serialisation completely.
    ASSERT_TRUE(send_authed(*client, "PATCH", "/me/things", {{"if-match", "\"3\""}, {"x-twice", "1"}, {"x-twice", "2"}},
                            RequestBody::Json(body)));
    // The explicit length 6 keeps the bytes after the embedded zero byte, and the service must
    // receive all six unchanged.
    ASSERT_TRUE(send_authed(*client, "PUT", "/me/avatar", {}, RequestBody::Bytes(std::string("\x89PNG\0\xff", 6))));

    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer acc-1");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("if-match"), "\"3\"");
    EXPECT_EQ(log[0].header_values("x-twice"), (std::vector<std::string>{"1", "2"}));
    // Compact, keys in byte order at every level, text as UTF-8.
    EXPECT_EQ(log[0].body, R"({"alpha":[1,2.5,null],"mid":{"a":false,"b":true},"zeta":"é \"quoted\""})");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer acc-1");
    EXPECT_EQ(log[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(log[1].body, std::string("\x89PNG\0\xff", 6));
}

// A Content-Type the caller sets (here in lower case) replaces the JSON default, so exactly one
// value arrives.
TEST_F(ClientTest, AGivenContentTypeIsTheOnlyOne) {
    service.reply("POST", "/typed", 204);
    auto req = request("POST", "/typed", RequestBody::Json(json::Value::object()));
    req.headers = {{"content-type", "application/merge-patch+json"}};
    ASSERT_TRUE(send_request(*client, req));
    auto sent = service.requests().at(0);
    EXPECT_EQ(sent.header_values("content-type"), (std::vector<std::string>{"application/merge-patch+json"}));
    EXPECT_EQ(sent.body, "{}");
}

TEST_F(ClientTest, BodilessWritesSendAnEmptyBody) {
    service.reply("POST", "/auth/logout", 204);
    service.reply("DELETE", "/me/avatar", 200, "{}");
    ASSERT_TRUE(send_request(*client, request("POST", "/auth/logout")));
    ASSERT_TRUE(send_request(*client, request("DELETE", "/me/avatar")));
    // Both recorded requests are checked, and the method in the failure message shows which one
    // broke.
    for (const auto& sent : service.requests()) {
        EXPECT_EQ(sent.body, "");
        EXPECT_FALSE(sent.header("Content-Type")) << sent.method;
    }
}

// A 200 with no body and a 204 are both successes, and each keeps its exact status.
TEST_F(ClientTest, EmptySuccessAnswersAndTheirStatus) {
    service.reply("GET", "/empty", 200);
    service.reply("DELETE", "/gone", 204);
    auto a = send_request(*client, request("GET", "/empty"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
    auto b = send_request(*client, request("DELETE", "/gone"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 204);
}

TEST_F(ClientTest, OnlyTextHeadersReachTheAnswer) {
    // The route writes raw header values so the client's filtering of answer headers can be tested
    // directly.
    service.route("GET", "/headers", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.headers.emplace("X-Plain", "a\tb c~");
        res.headers.emplace("X-Del", std::string("bad\x7f", 4));
        res.headers.emplace("X-Latin", "caf\xc3\xa9");
        res.headers.emplace("X-Rev", "1");
        res.headers.emplace("X-Rev", "2");
    });
    auto r = send_request(*client, request("GET", "/headers"));
    ASSERT_TRUE(r);
    // Tab, space and `~` count as text, so this header survives unchanged.
    EXPECT_EQ(find_header(r->headers, "x-plain"), "a\tb c~");
    // A single DEL control byte at the end is enough to drop the whole header.
    EXPECT_FALSE(find_header(r->headers, "x-del"));
    // Bytes above ASCII, here the UTF-8 é, also drop the header. Lookup ignores letter case, so
    // the upper-case name would have found it if it were kept.
    EXPECT_FALSE(find_header(r->headers, "X-LATIN"));
    std::vector<std::string> revs;
    // Names come back in lower case, and a repeated header stays as two entries in the order they
    // were sent.
    for (const auto& [n, v] : r->headers)
        if (n == "x-rev") revs.push_back(v);
    EXPECT_EQ(revs, (std::vector<std::string>{"1", "2"}));
}

// Every row of the service's code table reaches the player as its own sentence.
TEST_F(ClientTest, EveryProblemCodeReachesItsSentence) {
    // Each row pairs a service code with the exact sentence the player must see; several codes
    // share one sentence.
    const std::pair<const char*, const char*> table[] = {
        {"account_pending_deletion", "This account is scheduled for deletion"},
        {"age_requirement_not_met", "You do not meet the minimum age to create an account in your country"},
        {"already_friends", "You're already friends"},
        {"cannot_block_self", "You cannot block yourself"},
        {"cannot_friend_self", "You cannot add yourself"},
        {"cosmetic_not_owned", "You don't own that cosmetic"},
        {"current_password_required", "Enter your current password"},
        {"database_busy", "The service is busy - please try again shortly"},
        {"display_name_taken", "That display name is taken"},
        {"email_not_verified", "Please verify your email address first"},
        {"email_taken", "That email address is already in use"},
        {"if_match_required", "The sync request had no base revision"},
        {"internal", "The Qelm servers had a problem - try again shortly"},
        {"invalid_birth_year", "Enter your year of birth"},
        {"invalid_code", "That code is not valid"},
        {"invalid_country", "Choose your country"},
        {"invalid_credentials", "Wrong email or password"},
        {"invalid_display_name", "Display names are 3-16 letters, digits or underscores"},
        {"invalid_email", "Enter a valid email address"},
        {"invalid_minecraft_name", "That is not a valid Minecraft name"},
        {"invalid_or_expired_nonce", "The link request expired - please try again"},
        {"invalid_or_expired_token", "This code is invalid or has expired - request a new one"},
        {"invalid_refresh_token", "Your session has expired - please sign in again"},
        {"invalid_sync_key", "Invalid sync key"},
        {"invalid_token", "Your session has expired - please sign in again"},
        {"invalid_two_factor", "That code is not valid - try again or use a recovery code"},
        {"minecraft_already_linked", "That Minecraft account is linked to another Qelm account"},
        {"minor_no_personalised_ads", "Personalised ads are not available for accounts under 16"},
        {"missing_token", "Your session has expired - please sign in again"},
        {"mojang_bad_response", "Mojang's servers are not answering - try again later"},
        {"mojang_unavailable", "Mojang's servers are not answering - try again later"},
        {"mojang_verification_failed", "Mojang could not confirm that you own this Minecraft account"},
        {"no_pending_two_factor", "Start the two-factor setup again"},
        {"not_found", "Not found"},
        {"password_blank", "The password cannot be only spaces"},
        {"password_breached", "This password appears in known data breaches - please choose another one"},
        {"password_too_long", "That password is too long"},
        {"password_too_short", "Use at least 10 characters for your password"},
        {"payload_too_large", "That is too large to upload"},
        {"payments_coming_soon", "Payments are coming soon."},
        {"rate_limited", "Too many attempts - try again in a moment"},
        {"rate_limiter_unavailable", "The service is busy - please try again shortly"},
        {"revision_conflict", "Changed on another device"},
        {"terms_not_accepted", "You need to accept the terms of service"},
        {"too_many_friends", "Your friends list is full"},
        {"too_many_linked_accounts", "You have linked the maximum number of Minecraft accounts"},
        {"too_many_pending_requests", "You have too many pending friend requests"},
        {"too_many_sync_keys", "Too many synced items"},
        {"two_factor_already_enabled", "Two-factor authentication is already on"},
        {"two_factor_not_enabled", "Two-factor authentication is not on"},
        {"user_blocked", "You blocked this user - unblock them first"},
        {"wrong_slot", "That cosmetic does not go in that slot"},
    };
    // Fixing the count makes a dropped row fail the test instead of quietly narrowing what the
    // loop covers.
    ASSERT_EQ(std::size(table), 52u);
    for (auto [code, sentence] : table) {
        // Each failure is tagged with the code of the row being checked.
        SCOPED_TRACE(code);
        // A detail and a title that the table must win over.
        service.reply("POST", "/probe", 422,
                      std::string(R"({"type":"about:blank","title":"Nope","detail":"server words","code":")") + code +
                          "\"}",
                      {{"Content-Type", "application/problem+json"}});
        // The reply for /probe is set again for each row, right before the request is sent.
        auto r = send_request(*client, request("POST", "/probe", RequestBody::Json(json::Value::object())));
        ASSERT_FALSE(r);
        // The kind, the HTTP status and the service code pass through unchanged; only the display
        // sentence comes from the table, replacing both the title and the detail.
        EXPECT_EQ(r.error().kind(), AppError::Kind::api);
        EXPECT_EQ(r.error().status(), 422);
        EXPECT_EQ(r.error().code(), code);
        EXPECT_EQ(r.error().display(), sentence);
    }
    // A code outside the table keeps itself and takes the detail.
    service.reply("POST", "/probe", 422, R"({"title":"Nope","detail":"server words","code":"brand_new"})");
    // This reply is set without the problem+json Content-Type and the request has no body, yet the
    // code is still read from the JSON answer.
    auto r = send_request(*client, request("POST", "/probe"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "brand_new");
    EXPECT_EQ(r.error().display(), "server words");
}

TEST_F(ClientTest, RateLimitsCarryTheirRetryTime) {
    service.reply("POST", "/auth/login", 429, R"({"code":"rate_limited"})", {{"Retry-After", "30"}});
    auto r = send_request(*client, request("POST", "/auth/login", RequestBody::Json(json::Value::object())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::rate_limited);
    // A Retry-After given in seconds becomes retry_after.
    EXPECT_EQ(r.error().retry_after(), 30u);
    // error_record turns the error into JSON holding the kind, the table sentence as message, and
    // retry_after.
    EXPECT_EQ(json::write(app::error_record(r.error())),
              R"({"kind":"rate_limited","message":"Too many attempts - try again in a moment","retry_after":30})");

    // A Retry-After in HTTP-date form is not turned into seconds: the error stays rate_limited but
    // has no retry time.
    service.reply("POST", "/auth/login", 429, "", {{"Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"}});
    r = send_request(*client, request("POST", "/auth/login"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::rate_limited);
    EXPECT_EQ(r.error().retry_after(), std::nullopt);
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
    service.reply("GET", "/health", 200, "{}");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_request(*client, request("GET", "/health")));
    std::set<int> ports;
    // All twenty requests leaving from one client port shows that the connection stayed open
    // between requests.
    for (const auto& r : service.requests()) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

// http() is a second HTTP client inside ApiClient, and it sends its own default User-Agent instead
// of the service one.
TEST_F(ClientTest, TheSharedHttpClientUsesTheDefaultUserAgent) {
    service.reply("GET", "/file", 200, "data");
    http::Request req;
    req.url = service.base() + "/file";
    auto r = client->http().send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data");
    EXPECT_EQ(service.requests().at(0).header("User-Agent"), "QelmLauncher/0.1.19");
}

TEST(ClientTransport, AClosedPortIsAConnectionFailure) {
    // closed_port gives a port with no listener, so connecting fails at once and the error is a
    // network error with the connection-failed sentence.
    auto client = client_for("http://127.0.0.1:" + std::to_string(test::closed_port()));
    auto r = send_request(*client, request("GET", "/health"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(r.error().display(), "Can't reach the Qelm servers (connection failed)");
}

// The one test that waits the whole 20-second limit of a service request.
TEST(ClientTransport, AServerThatNeverAnswersTimesOut) {
    // A SilentServer never answers, so this request can only end through the client's time limit.
    test::SilentServer silent;
    auto client = client_for(silent.base());
    auto start = std::chrono::steady_clock::now();
    auto r = send_request(*client, request("GET", "/health"));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(r.error().text(), "timed out");
    // The test checks at least 19 seconds instead of 20, which leaves room for clock slack.
    EXPECT_GE(waited, std::chrono::seconds(19));
}

TEST(ClientTransport, PlainHttpOnlyForALowerCaseHttpBase) {
    FakeService service;
    service.reply("GET", "/health", 200, "{}");
    std::string upper = "HTTP://127.0.0.1:" + std::to_string(service.port());
    auto refused = send_request(*client_for(upper), request("GET", "/health"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::network);
    EXPECT_EQ(refused.error().text().find("127.0.0.1"), std::string::npos) << "the address is left out";
    EXPECT_EQ(service.requests().size(), 0u);
    // The same service answers through the lower-case base, so the refusal above came from the
    // scheme alone.
    EXPECT_TRUE(send_request(*client_for(service.base()), request("GET", "/health")));
}

TEST(ClientTransport, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
    FakeService service;
    auto client = client_for(service.base());
    auto req = request("GET", "/health");
    // The CR LF would split the bearer into a second header line. The client refuses the request
    // as a network error before anything reaches the service.
    req.bearer = "token\r\nX-Injected: 1";
    auto r = send_request(*client, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_EQ(service.requests().size(), 0u);
}

TEST(ClientTls, TheTestTrustAnchorIsTrustedBesideTheSystemStore) {
    test::TempDir dir;
    test::TestCert cert(dir);
    FakeService secure(cert);
    secure.reply("GET", "/health", 200, "{}");
    ASSERT_TRUE(secure.base().starts_with("https://"));

    // Without the anchor the certificate is refused before anything is sent.
    auto untrusted = send_request(*client_for(secure.base()), request("GET", "/health"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().display(), "Can't reach the Qelm servers (connection failed)");
    EXPECT_TRUE(secure.requests().empty());

    // ClientOptions adds the test certificate as an extra trust anchor beside the system store.
    auto trusting = ApiClient::create(std::make_shared<app::RecordingHandle>(), secure.base(), false,
                                      ClientOptions{cert.cert()})
                        .value();
    EXPECT_TRUE(send_request(*trusting, request("GET", "/health")));

    // The host name is still checked.
    test::TempDir other_dir;
    test::TestCert elsewhere(other_dir, "DNS:elsewhere.test");
    FakeService misnamed(elsewhere);
    misnamed.reply("GET", "/health", 200, "{}");
    auto checking = ApiClient::create(std::make_shared<app::RecordingHandle>(), misnamed.base(), false,
                                      ClientOptions{elsewhere.cert()})
                        .value();
    auto r = send_request(*checking, request("GET", "/health"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection failed");
    EXPECT_TRUE(misnamed.requests().empty());
}

TEST(ClientTls, RedirectsFromHttpsNeverLeadToPlainHttp) {
    test::TempDir dir;
    test::TestCert cert(dir);
    FakeService secure(cert);
    FakeService plain;
    plain.reply("GET", "/health", 200, "{}");
    // The HTTPS service answers with a 302 pointing at the plain-HTTP service.
    secure.reply("GET", "/health", 302, "", {{"Location", plain.base() + "/health"}});
    auto client = ApiClient::create(std::make_shared<app::RecordingHandle>(), secure.base(), false,
                                    ClientOptions{cert.cert()})
                      .value();
    auto r = send_request(*client, request("GET", "/health"));
    // Following that redirect is refused as a network error, and the plain service never sees a
    // request.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace qelm::api
