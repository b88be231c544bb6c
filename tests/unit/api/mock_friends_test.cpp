// The mock service's friends, requests and blocks, straight through its router.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "systems/api/mock/mock.hpp"

namespace qelm::api::mock {
namespace {

constexpr std::uint64_t fixed_now = 1'775'000'000;
std::uint64_t fixed_clock() { return fixed_now; }

struct MockFriends : ::testing::Test {
    MockState state = MockState::create(&fixed_clock);

    MockOutcome call(std::string_view method, std::string_view path, std::optional<std::string> body = {}) {
        RequestBody b = body ? RequestBody::Json(json::parse(*body).value()) : RequestBody::None();
        return handle_request(state, method, path, b, {}, std::string("labe-xoxfwj-1"));
    }
    MockOutcome request(std::string_view name) {
        json::Value b = json::Value::object();
        b["display_name"] = name;
        return call("POST", "/me/friends/requests", json::write(b));
    }
    json::Value friends() { return call("GET", "/me/friends")->value; }
    std::vector<std::string> ids(std::string_view list, std::string_view key = "user_id") {
        std::vector<std::string> out;
        const json::Value doc = friends();
        for (const auto& e : *json::find(doc, list)) {
            const json::Value* v = json::find(e, key);
            out.push_back((v ? *v : *json::find(*json::find(e, "user"), key)).get<std::string>());
        }
        return out;
    }
    // The whole friend state, to prove a failure changed nothing.
    std::string snapshot() {
        return json::write(friends()) + json::write(call("GET", "/me/blocks")->value) + std::to_string(state.counter);
    }
};

void expect_refused(const MockOutcome& r, int status, std::string_view code) {
    ASSERT_FALSE(r) << "expected " << code;
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().code, code);
}

TEST_F(MockFriends, EveryRouteWantsASignedInRequest) {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/me/friends"},          {"GET", "/me/blocks"},
        {"POST", "/me/friends/requests"}, {"POST", "/me/friends/requests/fr_1/accept"},
        {"POST", "/me/friends/requests/fr_1/decline"}, {"DELETE", "/me/friends/requests/fr_3"},
        {"DELETE", "/me/friends/u_101"},  {"POST", "/me/blocks"},
        {"DELETE", "/me/blocks/u_101"},
    };
    for (auto [method, path] : routes) {
        SCOPED_TRACE(path);
        expect_refused(handle_request(state, method, path, RequestBody::None(), {}, std::nullopt), 401, "missing_token");
    }
    expect_refused(call("POST", "/me/friends/requests/fr_1/maybe"), 404, "not_found");
}

TEST_F(MockFriends, RefusedRequestsInTheirOrderChangeNothing) {
    const std::string before = snapshot();
    const std::pair<const char*, const char*> rows[] = {
        {"nobody", "not_found"},
        {"NoBoDy", "not_found"},
        {"alex_morgan", "cannot_friend_self"},
        {"  ab  ", "invalid_display_name"},
        {"bad-name", "invalid_display_name"},
        {"abcdefghijklmnopq", "invalid_display_name"},
        {"skyla_m", "already_friends"},
    };
    for (auto [name, code] : rows) {
        SCOPED_TRACE(name);
        auto r = request(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, code);
    }
    EXPECT_EQ(test::error_of(request("nobody"), &MockError::status), 404);
    EXPECT_EQ(test::error_of(request("ALEX_MORGAN"), &MockError::detail),
              "you cannot send a friend request to yourself");
    EXPECT_EQ(test::error_of(request("x"), &MockError::detail),
              "display name must be 3-16 characters of letters, digits and underscore");
    expect_refused(call("POST", "/me/friends/requests/fr_3/accept"), 404, "not_found");  // outgoing only
    expect_refused(call("DELETE", "/me/friends/requests/fr_1"), 404, "not_found");       // incoming only
    expect_refused(call("DELETE", "/me/blocks/u_101"), 404, "not_found");
    expect_refused(call("POST", "/me/blocks", R"({"user_id":""})"), 400, "invalid_body");
    expect_refused(call("POST", "/me/blocks", R"({"user_id":"u_999"})"), 404, "not_found");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MockFriends, ANewNameIsRequestedOnceWithIdsFromTheCounter) {
    const std::uint64_t counter = state.counter;
    for (int i = 0; i < 2; ++i) {
        auto r = request(" NewPal_1 ");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202);
        EXPECT_EQ(json::write(r->value), R"({"status":"requested"})");
    }
    EXPECT_EQ(state.counter, counter + 1);
    auto out = *json::find(friends(), "outgoing");
    ASSERT_EQ(out.size(), 2u);  // fr_3 and the new one
    const std::string n = fmt::format("{:012}", counter + 1);
    EXPECT_EQ(json::write(out[1]), R"({"created_at":")" + fsutil::format_rfc3339(fixed_now) +
                                       R"(","id":"6f1c0000-0000-4000-8000-)" + n +
                                       R"(","user":{"display_name":"NewPal_1","user_id":"9a2d0000-0000-4000-8000-)" + n +
                                       R"("}})");
    // A differently written name of the same request changes nothing either.
    EXPECT_EQ(json::write(request("newpal_1")->value), R"({"status":"requested"})");
    EXPECT_EQ(state.counter, counter + 1);
}

TEST_F(MockFriends, AskingSomeoneWhoAskedMakesFriendsAndAnswersMoveRequests) {
    auto r = request("cavediver");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::write(r->value), R"({"status":"friends"})");
    EXPECT_EQ(ids("incoming", "id"), std::vector<std::string>{"fr_2"});
    auto list = *json::find(friends(), "friends");
    EXPECT_EQ(json::write(list.back()), R"({"display_name":"CaveDiver","server":null,"since":")" +
                                            fsutil::format_rfc3339(fixed_now) + R"(","status":"online","user_id":"u_201"})");

    ASSERT_TRUE(call("POST", "/me/friends/requests/fr_2/decline"));
    EXPECT_TRUE(ids("incoming", "id").empty());
    EXPECT_EQ(ids("friends").size(), 8u);
    ASSERT_TRUE(call("DELETE", "/me/friends/requests/fr_3"));
    EXPECT_TRUE(ids("outgoing", "id").empty());
    auto removed = call("DELETE", "/me/friends/u_201");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 204);
    expect_refused(call("DELETE", "/me/friends/u_201"), 404, "not_found");
}

TEST_F(MockFriends, BlockingRecordsTheNameFromWhereTheUserIsKnown) {
    ASSERT_TRUE(call("POST", "/me/blocks", R"({"user_id":"u_203"})"));  // only in fr_3, outgoing
    EXPECT_TRUE(ids("outgoing", "id").empty());
    auto blocked = call("GET", "/me/blocks")->value;
    EXPECT_EQ(json::write(blocked), R"([{"display_name":"OakenShield","since":")" + fsutil::format_rfc3339(fixed_now) +
                                        R"(","user_id":"u_203"}])");
    expect_refused(call("POST", "/me/blocks", R"({"user_id":"u_203"})"), 404, "not_found");

    ASSERT_TRUE(call("POST", "/me/blocks", R"({"user_id":"u_101"})"));  // a friend
    EXPECT_EQ(ids("friends").size(), 6u);
    EXPECT_EQ(call("GET", "/me/blocks")->value.size(), 2u);
    ASSERT_TRUE(call("DELETE", "/me/blocks/u_101"));
    EXPECT_EQ(call("GET", "/me/blocks")->value.size(), 1u);
    EXPECT_EQ(ids("friends").size(), 6u);  // unblocking restores nothing
}

}  // namespace
}  // namespace qelm::api::mock
