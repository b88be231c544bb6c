#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "support/failure.hpp"
#include "support/fake_service.hpp"
#include "app/recording_handle.hpp"

namespace qelm::api {
namespace {

// Expiries in the tests are written relative to this time.
constexpr std::uint64_t start_time = 1'800'000'000;
// Atomic because request threads read the clock while the test body may set it.
std::atomic<std::uint64_t> fake_now{start_time};
std::uint64_t test_clock() { return fake_now.load(); }

void answer_json(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_content(std::move(body), "application/json");
}

class SessionTest : public ::testing::Test {
protected:
    // fake_now outlives each test, so it is reset before every one.
    void SetUp() override { fake_now = start_time; }

    std::shared_ptr<ApiClient> make_client(bool mock = false) {
        return ApiClient::create(handle, service.base(), mock, ClientOptions{std::nullopt, &test_clock}).value();
    }

    // Answers /me/data only for the given token; any other bearer is refused as expired.
    void data_accepts(std::string token) {
        // The token is captured by value, so the route keeps working after this call returns.
        service.route("GET", "/me/data", [token](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") == "Bearer " + token) answer_json(res, 200, R"({"ok":true})");
            else answer_json(res, 401, R"({"code":"invalid_token"})");
        });
    }

    void refresh_answers(int status, std::string body) {
        service.route("POST", "/auth/refresh", [status, body](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // widens any race between callers
            answer_json(res, status, body);
        });
    }

    std::size_t refreshes() const { return service.count("POST", "/auth/refresh"); }
    std::size_t signed_out_events() const {
        std::size_t n = 0;
        // Each matching event adds one, the bool converting to 0 or 1.
        for (const auto& e : handle->events()) n += e.name == "auth://signed-out";
        return n;
    }

    test::FakeService service;
    std::shared_ptr<app::RecordingHandle> handle = std::make_shared<app::RecordingHandle>();
    // Built in the member initializer after service and handle, which are declared before it, so
    // service.base() and handle are already set up.
    std::shared_ptr<ApiClient> client = make_client();
};

// expires_in 3600 at start_time gives the expiry start_time + 3600 checked below, and a null
// csrf_token does not stop the refresh.
constexpr const char* fresh_tokens = R"({"session_id":"s9","access_token":"acc-new","refresh_token":"ref-new","expires_in":3600,"csrf_token":null})";

// An expiry at start_time + 10 lies inside the 30 s margin, so each caller needs a refresh before
// sending. The ten must share one refresh, which sends the old refresh token with no bearer
// header, and every data request must carry acc-new.
TEST_F(SessionTest, TenConcurrentRequestsOnAnExpiringSessionRefreshOnce) {
    ASSERT_TRUE(set_session(*client, StoredSession{"acc-old", "ref-old", start_time + 10}));
    data_accepts("acc-new");
    refresh_answers(200, fresh_tokens);

    std::vector<std::future<Result<ApiResponse>>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return send_authed(*client, "GET", "/me/data"); }));
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_TRUE(r) << r.error().debug();
    }
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(service.count("GET", "/me/data"), 10u);
    for (const auto& r : service.requests()) {
        if (r.path() == "/auth/refresh") {
            EXPECT_EQ(r.body, R"({"refresh_token":"ref-old"})");
            EXPECT_FALSE(r.header("Authorization"));
        } else {
            EXPECT_EQ(r.header("Authorization"), "Bearer acc-new");
        }
    }
    // The new session is kept in memory and in the secret store.
    StoredSession expected{"acc-new", "ref-new", start_time + 3600};
    EXPECT_EQ(client->session(), expected);
    // The stored form is the session's serialize() output under `qelm-session`.
    EXPECT_EQ(read_secret("qelm-session").value(), expected.serialize());
    EXPECT_EQ(signed_out_events(), 0u);
}

// With no known expiry, all ten go out with acc-old and get 401. They then share one refresh and
// each is sent again, so there are 20 data requests.
TEST_F(SessionTest, TenRequestsRefusedTogetherShareOneRefreshAndAreSentAgain) {
    client->put_session(StoredSession{"acc-old", "ref-old", 0});  // no known expiry: never refreshed early
    refresh_answers(200, fresh_tokens);
    // The old token is refused only once all ten requests carrying it have arrived.
    std::mutex m;
    std::condition_variable cv;
    int refused_arrivals = 0;
    service.route("GET", "/me/data", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == "Bearer acc-new") return answer_json(res, 200, "{}");
        std::unique_lock lock(m);
        ++refused_arrivals;
        cv.notify_all();
        // Holding each refused request until the tenth arrives makes all ten 401s land together,
        // so a refresh per caller would show up as extra POSTs. The 15 s cap ends the wait if
        // fewer ever arrive.
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return refused_arrivals >= 10; });
        answer_json(res, 401, R"({"code":"invalid_token"})");
    });

    std::vector<std::future<Result<ApiResponse>>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return send_authed(*client, "GET", "/me/data"); }));
    for (auto& c : calls) EXPECT_TRUE(c.get());
    EXPECT_EQ(refused_arrivals, 10);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(service.count("GET", "/me/data"), 20u);
}

// A 401 on the refresh ends the session. The call gives an unauthorized error, nothing is left in
// memory or the store, and exactly one signed-out event carries a null payload.
TEST_F(SessionTest, ARefusedRefreshSignsThePlayerOut) {
    ASSERT_TRUE(set_session(*client, StoredSession{"acc-old", "ref-old", 0}));
    data_accepts("acc-new");
    refresh_answers(401, R"({"code":"invalid_refresh_token"})");

    auto r = send_authed(*client, "GET", "/me/data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::unauthorized);
    EXPECT_FALSE(client->has_session());
    EXPECT_EQ(read_secret("qelm-session").value(), std::nullopt);
    auto events = handle->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "auth://signed-out");
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(refreshes(), 1u);

    // Signed out: the next request is refused without being sent.
    service.clear_log();
    EXPECT_EQ(test::error_kind(send_authed(*client, "GET", "/me/data")), AppError::Kind::unauthorized);
    EXPECT_TRUE(service.requests().empty());
}

// Only 400, 401 and 403 sign out. 429 maps to rate_limited and other statuses to api, leaving
// acc-old in place. put_session restores a session each round, so three sign-outs make three
// events.
TEST_F(SessionTest, OnlyRefusalsOfTheRefreshEndTheSession) {
    const std::pair<int, bool> cases[] = {{400, true}, {401, true}, {403, true},
                                          {402, false}, {404, false}, {429, false}, {500, false}};
    for (auto [status, signs_out] : cases) {
        SCOPED_TRACE(status);
        client->put_session(StoredSession{"acc-old", "ref-old", start_time + 5});
        refresh_answers(status, R"({"code":"something"})");
        auto r = access_token(*client);
        ASSERT_FALSE(r);
        if (signs_out) {
            EXPECT_EQ(r.error().kind(), AppError::Kind::unauthorized);
            EXPECT_FALSE(client->has_session());
        } else {
            EXPECT_EQ(r.error().kind(), status == 429 ? AppError::Kind::rate_limited : AppError::Kind::api);
            EXPECT_EQ(client->session()->access_token, "acc-old");
        }
    }
    EXPECT_EQ(signed_out_events(), 3u);
}

// An expiry of start_time + 31 leaves 31 s, outside the margin, so acc-old is used as is. At + 30,
// exactly 30 s, the refresh happens.
TEST_F(SessionTest, TheTokenIsRefreshedThirtySecondsBeforeItRunsOut) {
    refresh_answers(200, fresh_tokens);
    client->put_session(StoredSession{"acc-old", "ref-old", start_time + 31});
    EXPECT_EQ(access_token(*client).value(), "acc-old");
    client->put_session(StoredSession{"acc-old", "ref-old", 0});
    fake_now = 18'000'000'000'000;
    EXPECT_EQ(access_token(*client).value(), "acc-old") << "no known expiry is never refreshed early";
    EXPECT_EQ(refreshes(), 0u);
    // The clock goes back so the last expiry counts from start_time.
    fake_now = start_time;
    client->put_session(StoredSession{"acc-old", "ref-old", start_time + 30});
    EXPECT_EQ(access_token(*client).value(), "acc-new");
    EXPECT_EQ(refreshes(), 1u);
}

// Empty bodies, a 204 and a null expires_in fail to parse, while a missing or null access_token
// parses but carries no tokens. Each gives an internal error that keeps acc-old and signs no one
// out.
TEST_F(SessionTest, UnusableRefreshAnswersKeepTheSession) {
    const std::pair<std::pair<int, const char*>, const char*> cases[] = {
        {{200, ""}, "malformed data: "},
        {{204, ""}, "malformed data: "},
        {{200, R"({"access_token":"a","refresh_token":"r","expires_in":null})"}, "malformed data: "},
        {{200, R"({"access_token":null,"refresh_token":"r"})"}, "the server returned no session tokens"},
        {{200, R"({"refresh_token":"r"})"}, "the server returned no session tokens"},
    };
    for (auto [answer, message] : cases) {
        SCOPED_TRACE(answer.second);
        client->put_session(StoredSession{"acc-old", "ref-old", start_time + 1});
        service.reply("POST", "/auth/refresh", answer.first, answer.second);
        auto r = access_token(*client);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
        EXPECT_TRUE(r.error().text().starts_with(message)) << r.error().text();
        EXPECT_EQ(client->session()->access_token, "acc-old");
    }
    EXPECT_EQ(signed_out_events(), 0u);
}

// Only the token `nobody` is accepted, so the retry with acc-new is refused too. That makes one
// refresh and two data requests, and the second 401 is returned instead of refreshing again.
TEST_F(SessionTest, ARepeatThatIsRefusedAgainIsNotRetried) {
    client->put_session(StoredSession{"acc-old", "ref-old", 0});
    data_accepts("nobody");
    refresh_answers(200, fresh_tokens);
    auto r = send_authed(*client, "GET", "/me/data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::unauthorized);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(service.count("GET", "/me/data"), 2u);
    EXPECT_TRUE(client->has_session()) << "a refused request is not a refused refresh";
}

// Mock mode keeps its session under `qelm-session-mock`, so writing it leaves the real entry
// alone. Clearing it with nullopt removes only the current mode's entry.
TEST_F(SessionTest, EachModeKeepsItsOwnEntry) {
    StoredSession real{"acc-real", "ref-real", 0};
    StoredSession mock{"labe-xoxfwj-1", "niqz-xdaaxig-1", 5};
    ASSERT_TRUE(set_session(*client, real));
    client->set_mock_mode(true);
    ASSERT_TRUE(set_session(*client, mock));
    EXPECT_EQ(read_secret("qelm-session").value(), real.serialize());
    EXPECT_EQ(read_secret("qelm-session-mock").value(),
              R"({"access_token":"labe-xoxfwj-1","refresh_token":"niqz-xdaaxig-1","expires_at":5})");
    ASSERT_TRUE(set_session(*client, std::nullopt));
    EXPECT_EQ(read_secret("qelm-session-mock").value(), std::nullopt);
    EXPECT_EQ(read_secret("qelm-session").value(), real.serialize());
    EXPECT_FALSE(client->has_session());
    EXPECT_EQ(signed_out_events(), 0u) << "signing out on purpose is silent";
}

}  // namespace
}  // namespace qelm::api
