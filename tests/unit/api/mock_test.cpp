#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "systems/api/client.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/api/session.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/fake_service.hpp"
#include "app/recording_handle.hpp"

namespace qelm::api {
namespace {

const json::Value& member(const json::Value& v, const char* key) { return *json::find(v, key); }
const json::Value& member(json::Value&&, const char*) = delete;

// ---- the router ---------------------------------------------------------------

struct Routed {
    mock::MockState state = mock::MockState::create();
    mock::MockOutcome call(std::string_view method, std::string_view path, std::optional<std::string> bearer = {},
                           RequestBody body = {}) {
        return mock::handle_request(state, method, path, body, {}, bearer);
    }
};

TEST(MockRouter, PathsSplitIntoSegmentsTheWayTheServiceDoes) {
    Routed r;
    for (const char* path : {"/health", "/health/", "//health", "/health?x=1", "///health//?a=b"}) {
        auto a = r.call("GET", path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 200) << path;
    }
    // An empty inner segment matches a {kind} part, and the unknown kind is not found.
    auto empty_kind = r.call("GET", "/legal//current");
    ASSERT_FALSE(empty_kind);
    EXPECT_EQ(empty_kind.error().status, 404);
    const std::pair<const char*, const char*> unknown[] = {
        {"GET", "/"}, {"GET", ""}, {"HEAD", "/health"}, {"OPTIONS", "/health"}, {"get", "/health"},
        {"POST", "/health"}, {"GET", "/health/extra"}, {"GET", "/shop//catalog"}, {"QUERY", "/health"},
    };
    for (auto [method, path] : unknown) {
        auto a = r.call(method, path);
        ASSERT_FALSE(a) << method << " " << path;
        EXPECT_EQ(a.error().status, 404);
        EXPECT_EQ(a.error().code, "not_found");
        EXPECT_FALSE(a.error().detail);
    }
}

TEST(MockRouter, SignedInRoutesCheckTheBearerAfterMatching) {
    Routed r;
    auto none = r.call("POST", "/shop/checkout");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 401);
    EXPECT_EQ(none.error().code, "missing_token");
    auto wrong = r.call("POST", "/shop/checkout", "abc");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "invalid_token");
    auto prefix_only = r.call("POST", "/shop/checkout", "labe-xoxfwj-");
    ASSERT_FALSE(prefix_only);
    EXPECT_EQ(prefix_only.error().status, 503);  // past the guard
    // An unknown route is not found before any bearer check.
    auto nope = r.call("GET", "/nope");
    ASSERT_FALSE(nope);
    EXPECT_EQ(nope.error().status, 404);
}

// ---- state and fixtures -------------------------------------------------------

std::uint64_t fixed_clock() { return 1'775'000'000; }

TEST(MockState, FreshStateIsSeededFromTheFixtures) {
    auto s = mock::MockState::create(&fixed_clock);
    ASSERT_EQ(s.sessions.size(), 3u);
    const char* kinds[] = {"launcher", "web", "launcher"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(member(s.sessions[i], "kind"), kinds[i]);
        EXPECT_EQ(member(s.sessions[i], "current"), i == 0);
        EXPECT_EQ(member(s.sessions[i], "expires_at"), fsutil::format_rfc3339(fixed_clock() + 2'592'000));
    }
    EXPECT_EQ(member(s.sessions[0], "ua_coarse"), "Qelm Launcher 0.1.0 / windows");

    ASSERT_EQ(s.friends.size(), 7u);
    EXPECT_EQ(json::write_sorted(s.friends[0]),
              R"({"display_name":"BlockBuilder","server":"play.example.org","since":"2026-01-12T19:04:00Z","status":"in_game","user_id":"u_101"})");
    ASSERT_EQ(s.incoming.size(), 2u);
    EXPECT_EQ(member(s.incoming[0], "id"), "fr_1");
    EXPECT_EQ(member(s.incoming[1], "id"), "fr_2");
    ASSERT_EQ(s.outgoing.size(), 1u);
    EXPECT_EQ(json::write_sorted(member(s.outgoing[0], "user")), R"({"display_name":"OakenShield","user_id":"u_203"})");
    EXPECT_TRUE(s.blocked.empty());
    EXPECT_EQ(s.owned.size(), 9u);
    EXPECT_EQ(s.equipped, (std::map<std::string, std::string>{{"cape", "cape_founder"}, {"hat", "hat_beanie"}}));
    for (const auto& [slot, id] : s.equipped) EXPECT_NE(std::find(s.owned.begin(), s.owned.end(), id), s.owned.end());

    std::set<std::string> keys;
    for (const auto& [k, v] : s.me.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "email", "email_verified", "pending_email", "display_name", "over_16",
                                           "two_factor_enabled", "presence_visible", "presence_share_server",
                                           "created_at", "minecraft_accounts"}));
    EXPECT_EQ(member(s.me, "id"), "u_7f3a9c");
    EXPECT_EQ(member(s.me, "minecraft_accounts").size(), 1u);
    EXPECT_TRUE(member(s.me, "pending_email").is_null());

    EXPECT_EQ(s.counter, 0u);
    EXPECT_TRUE(s.password.empty());
    EXPECT_FALSE(s.pending_registration);
    EXPECT_TRUE(s.sync.empty());
}

TEST(MockState, ConsentsRecordFromAConsentState) {
    auto s = mock::MockState::create();
    EXPECT_EQ(json::write_sorted(s.consents),
              R"({"consents":[)"
              R"({"at":null,"granted":false,"policy_version":null,"purpose":"ads_personalisation"},)"
              R"({"at":null,"granted":false,"policy_version":null,"purpose":"analytics"},)"
              R"({"at":null,"granted":false,"policy_version":null,"purpose":"marketing_email"},)"
              R"({"at":"2026-03-14T18:22:05Z","granted":true,"policy_version":"2026-09-01","purpose":"terms"},)"
              R"({"at":"2026-03-14T18:22:05Z","granted":true,"policy_version":"2026-09-01","purpose":"privacy_notice"}],)"
              R"("current_policy_version":"2026-09-01","personalised_ads_allowed":true})");
    auto answered = mock::consents_record(
        json::parse(R"({"policy_version":"v2","analytics":true,"marketing_emails":"yes","updated_at":"2026-05-01T00:00:00Z"})")
            .value(),
        false);
    const auto& list = member(answered, "consents");
    EXPECT_EQ(member(list[1], "granted"), true);
    EXPECT_EQ(member(list[2], "granted"), false);  // not a boolean
    EXPECT_EQ(member(list[0], "policy_version"), "v2");
    EXPECT_EQ(member(list[0], "at"), "2026-05-01T00:00:00Z");
    EXPECT_EQ(member(answered, "personalised_ads_allowed"), false);
}

TEST(MockFixtures, HoldTheDocumentedValues) {
    const json::Value& f = mock::fixtures();
    EXPECT_EQ(&f, &mock::fixtures()) << "parsed once";
    std::vector<std::string> members;
    for (const auto& [k, v] : f.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"me", "minecraft_accounts", "sessions", "consents", "legal", "news",
                                                 "mods", "mod_categories", "friends", "friend_requests", "blocked",
                                                 "cosmetics", "my_cosmetics", "shop_catalog", "payment_methods",
                                                 "entitlements", "ads_config", "release", "game_log"}));
    EXPECT_EQ(member(f, "minecraft_accounts").size(), 2u);
    EXPECT_EQ(member(member(f, "minecraft_accounts")[0], "uuid"),
              member(member(member(f, "me"), "minecraft")[0], "uuid"));
    EXPECT_EQ(member(f, "news").size(), 6u);
    EXPECT_EQ(member(f, "mods").size(), 20u);
    EXPECT_EQ(member(f, "mod_categories").size(), 10u);
    EXPECT_EQ(member(f, "cosmetics").size(), 16u);
    EXPECT_EQ(member(member(f, "shop_catalog"), "products").size(), 10u);
    EXPECT_EQ(member(member(member(f, "release"), "stable"), "version"), "0.3.0");
    EXPECT_EQ(member(member(member(f, "release"), "beta"), "size"), 49917952);
    EXPECT_EQ(member(f, "game_log").size(), 10u);
    EXPECT_EQ(member(f, "game_log")[1], "[main/INFO] Loading mods from {gamedir}\\mods");

    std::set<std::string> cosmetic_ids;
    for (const auto& c : member(f, "cosmetics")) cosmetic_ids.insert(member(c, "id").get<std::string>());
    for (const auto& id : member(member(f, "my_cosmetics"), "owned")) EXPECT_TRUE(cosmetic_ids.count(id.get<std::string>()));
    for (const auto& p : member(member(f, "shop_catalog"), "products"))
        for (const auto& id : member(p, "cosmetic_ids")) EXPECT_TRUE(cosmetic_ids.count(id.get<std::string>()));
    // Every display name passes the service's own rule, so the social routes can reach them.
    auto name_ok = [](const json::Value& v) {
        std::string s = v.get<std::string>();
        return s.size() >= 3 && s.size() <= 16 &&
               std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    };
    EXPECT_TRUE(name_ok(member(member(f, "me"), "display_name")));
    for (const auto& fr : member(f, "friends")) EXPECT_TRUE(name_ok(member(fr, "display_name")));
    for (const auto& rq : member(f, "friend_requests")) EXPECT_TRUE(name_ok(member(member(rq, "user"), "display_name")));
}

// ---- through the client -------------------------------------------------------

class MockClient : public ::testing::Test {
protected:
    // Off mock mode, nothing listens at the base.
    std::shared_ptr<ApiClient> client =
        ApiClient::create(std::make_shared<app::RecordingHandle>(), "http://127.0.0.1:" + std::to_string(test::closed_port()), true)
            .value();

    Result<ApiResponse> get(std::string path, std::optional<std::string> bearer = {}) {
        return send_request(*client, ApiRequest{"GET", std::move(path), {}, std::move(bearer), {}});
    }
};

TEST_F(MockClient, HealthAnswersAfterItsLatency) {
    auto start = std::chrono::steady_clock::now();
    auto r = get("/health");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->headers.empty());
    EXPECT_EQ(r->body, R"({"database":"ok","redis":"ok","status":"ok","version":"mock"})");
    EXPECT_GE(waited, std::chrono::milliseconds(140));
}

TEST_F(MockClient, ShopRoutesAnswerTheFixtures) {
    auto catalog = request_public<json::Value>(*client, "GET", "/shop/catalog");
    ASSERT_TRUE(catalog) << catalog.error().debug();
    EXPECT_EQ(*catalog, json::sorted(member(mock::fixtures(), "shop_catalog")));
    EXPECT_EQ(member(*catalog, "currency"), "EUR");
    EXPECT_EQ(member(member(*catalog, "subscription"), "price_yearly_cents"), 3999);

    auto methods = request_public<json::Value>(*client, "GET", "/shop/payment-methods");
    ASSERT_TRUE(methods);
    ASSERT_EQ(methods->size(), 3u);
    std::vector<std::string> ids;
    for (const auto& m : *methods) {
        ids.push_back(member(m, "id").get<std::string>());
        EXPECT_EQ(member(m, "available"), false);
        EXPECT_EQ(member(m, "note"), "Coming soon");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"card", "paypal", "paysafecard"}));
}

TEST_F(MockClient, CheckoutIsRefusedLikeTheServiceWould) {
    auto anonymous = send_request(*client, ApiRequest{"POST", "/shop/checkout", {}, std::nullopt,
                                                      RequestBody::Json(json::parse(R"({"method":"card"})").value())});
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().kind(), AppError::Kind::api);  // no bearer: not a refused token
    EXPECT_EQ(anonymous.error().status(), 401);
    EXPECT_EQ(anonymous.error().code(), "missing_token");

    client->put_session(StoredSession{"labe-xoxfwj-9", "niqz-xdaaxig-9", 0});
    auto signed_in = request_value(*client, "POST", "/shop/checkout", json::parse(R"({"product_id":"x"})").value());
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().kind(), AppError::Kind::api);
    EXPECT_EQ(signed_in.error().status(), 503);
    EXPECT_EQ(signed_in.error().code(), "payments_coming_soon");
    EXPECT_EQ(signed_in.error().display(), "Payments are coming soon.");
}

TEST_F(MockClient, LegalDocumentsByKind) {
    for (const char* kind : {"privacy", "terms"}) {
        auto doc = get(std::string("/legal/") + kind + "/current");
        ASSERT_TRUE(doc) << kind;
        auto v = json::parse(doc->body).value();
        const json::Value& source = member(member(mock::fixtures(), "legal"), kind);
        EXPECT_EQ(member(v, "kind"), kind);
        EXPECT_EQ(member(v, "version"), "2026-09-01");
        EXPECT_EQ(member(v, "effective_at"), "2026-09-01T00:00:00Z");
        EXPECT_EQ(member(v, "content_md"), member(source, "body_markdown"));
        EXPECT_FALSE(json::find(v, "url"));
    }
    auto cookies = get("/legal/cookies/current");
    ASSERT_FALSE(cookies);
    EXPECT_EQ(cookies.error().status(), 404);
    EXPECT_EQ(cookies.error().code(), "not_found");
    EXPECT_EQ(cookies.error().display(), "Not found");
}

TEST_F(MockClient, TheModeIsReadWhenEachRequestStarts) {
    client->set_mock_mode(false);
    auto real = get("/health");
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().kind(), AppError::Kind::network);
    client->set_mock_mode(true);
    EXPECT_TRUE(get("/health"));
}

}  // namespace
}  // namespace qelm::api
