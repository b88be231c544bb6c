// The friends commands against a local fake service that logs raw paths and bodies.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/social.hpp"
#include "service_fixture.hpp"
#include "support/failure.hpp"

namespace qelm::commands::social {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::expect_error;

// serve() sets the two GET answers that friends_get reads; answer_text() puts either the whole
// result as JSON or the error's debug text into one string, so a single comparison checks the full
// shape.
struct SocialCommands : test::ServiceCommands {
    void serve(std::string friends, std::string blocks = "[]") {
        service.reply("GET", "/me/friends", 200, std::move(friends));
        service.reply("GET", "/me/blocks", 200, std::move(blocks));
    }
    std::string answer_text() {
        auto r = friends_get(*st);
        // Returning the error as text, not failing here, lets the comparison's message show what
        // went wrong.
        if (!r) return "error: " + r.error().debug();
        return json::write(json::to_value(*r));
    }
};

// Traced from the rows: user_id becomes id; a friend without status is "offline" with last_seen as
// the presence since; a given status is kept verbatim, case and all, with since null; incoming
// requests come before outgoing; and absent fields come out as null.
TEST_F(SocialCommands, TheFriendsListIsShapedForThePage) {
    serve(R"({"friends":[)"
          R"({"user_id":"u1","display_name":"Ann","last_seen":"2026-01-01T00:00:00Z"},)"
          R"({"user_id":"u2","display_name":"Bo","status":"online","last_seen":"2026-01-01T00:00:00Z","since":"2025-05-05T00:00:00Z"},)"
          R"({"user_id":"u3","display_name":"Cy","status":"Offline","last_seen":"2026-01-01T00:00:00Z","server":"s.example","minecraft_name":"cy","avatar_url":"https://a.example/c.png"}],)"
          R"("outgoing":[{"id":"B","user":{"user_id":"u5","display_name":"Ed"},"created_at":"2020-01-01T00:00:00Z"}],)"
          R"("incoming":[{"id":"A","user":{"user_id":"u4","display_name":"Di","avatar_url":"https://a.example/d.png"}}]})",
          R"([{"user_id":"u9","display_name":"Zed","since":"2026-02-02T00:00:00Z"}])");
    EXPECT_EQ(answer_text(),
              R"({"friends":[)"
              R"({"id":"u1","display_name":"Ann","minecraft_uuid":null,"minecraft_name":null,"avatar_url":null,"presence":{"status":"offline","server":null,"since":"2026-01-01T00:00:00Z"},"since":null},)"
              R"({"id":"u2","display_name":"Bo","minecraft_uuid":null,"minecraft_name":null,"avatar_url":null,"presence":{"status":"online","server":null,"since":null},"since":"2025-05-05T00:00:00Z"},)"
              R"({"id":"u3","display_name":"Cy","minecraft_uuid":null,"minecraft_name":null,"avatar_url":"https://a.example/c.png","presence":{"status":"Offline","server":"s.example","since":null},"since":null}],)"
              R"("requests":[)"
              R"({"id":"A","direction":"incoming","user":{"id":"u4","display_name":"Di","minecraft_uuid":null,"minecraft_name":null,"avatar_url":"https://a.example/d.png"},"created_at":null},)"
              R"({"id":"B","direction":"outgoing","user":{"id":"u5","display_name":"Ed","minecraft_uuid":null,"minecraft_name":null,"avatar_url":null},"created_at":"2020-01-01T00:00:00Z"}],)"
              R"("blocked":[{"id":"u9","display_name":"Zed","minecraft_uuid":null,"minecraft_name":null,"avatar_url":null}]})");
    // Both GETs carry the bearer of the session the fixture stored.
    for (const auto& r : service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer acc-1");

    // An object with no lists reads as empty friends and requests, while the block list is still
    // shaped.
    serve("{}", R"([{"user_id":"u9","display_name":"Zed"}])");
    EXPECT_EQ(answer_text(), R"({"friends":[],"requests":[],"blocked":[{"id":"u9","display_name":"Zed","minecraft_uuid":null,"minecraft_name":null,"avatar_url":null}]})");
}

// Each row breaks one answer: a null list, a null status, a missing display name, a duplicate key,
// trailing text, a 204 or empty or null block list, or a block without a name; any one fails the
// whole call, so no partial list is returned.
TEST_F(SocialCommands, MalformedAnswersFailTheWholeList) {
    struct Row {
        const char* friends;
        int blocks_status;
        const char* blocks;
    };
    const Row rows[] = {
        {R"({"friends":null})", 200, "[]"},
        {R"({"friends":[{"user_id":"u1","display_name":"A","status":null}]})", 200, "[]"},
        {R"({"friends":[{"user_id":"u1"}]})", 200, "[]"},
        {R"({"friends":[],"friends":[]})", 200, "[]"},
        {R"({} x)", 200, "[]"},
        {"{}", 204, ""},
        {"{}", 200, ""},
        {"{}", 200, "null"},
        {"{}", 200, R"([{"user_id":"u9"}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.friends << " / " << row.blocks_status << " " << row.blocks);
        service.reply("GET", "/me/friends", 200, row.friends);
        service.reply("GET", "/me/blocks", row.blocks_status, row.blocks);
        auto r = friends_get(*st);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
        EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
    }
}

// The friends request fails in transport while the blocks request is held for up to a minute; an
// answer within 30 seconds shows the command returned on the first failure instead of waiting for
// both.
TEST_F(SocialCommands, TheFirstFailureAnswersWithoutWaitingForTheOtherRequest) {
    // The block list answers only once this test is done (or after a minute): an answer that
    // waited for it takes that minute, however quick or busy the machine.
    std::promise<void> done;
    // Shared so the handler can hold a copy; Release's destructor sets the promise however the
    // test ends, even after a failed ASSERT, so the held handler returns and the fake service can
    // stop.
    std::shared_future<void> finished = done.get_future().share();
    struct Release {
        std::promise<void>& done;
        ~Release() { done.set_value(); }
    } release{done};
    service.route("GET", "/me/blocks", [finished](const httplib::Request&, httplib::Response& res) {
        (void)finished.wait_for(60s);
        answer(res, 200, "[]");
    });
    service.route("GET", "/me/friends", [](const httplib::Request&, httplib::Response& res) {
        // The connection drops before the promised body: a transport failure.
        res.set_content_provider(100, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = friends_get(*st);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network) << r.error().debug();
    EXPECT_LT(took, 30s);
    // The other request was sent all the same; the service may log it only once it arrived.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         service.count("GET", "/me/blocks") == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(service.count("GET", "/me/blocks"), 1u);
}

// The name is trimmed before it is checked and sent; the reply's extra key is dropped, and
// display_name comes from the trimmed name, not from the reply.
TEST_F(SocialCommands, RequestsAreTrimmedCheckedAndSent) {
    service.reply("POST", "/me/friends/requests", 202, R"({"status":"requested","extra":1})");
    auto sent = friend_request(*st, "  Steve_01  ");
    ASSERT_TRUE(sent) << sent.error().debug();
    EXPECT_EQ(json::write(json::to_value(*sent)), R"({"status":"requested","display_name":"Steve_01"})");
    EXPECT_EQ(only_request().body, R"({"display_name":"Steve_01"})");

    // Each is refused: 2 and 17 characters, blank after trimming, a non-ASCII letter, a hyphen, a
    // dot and an inner space; none of them reaches the service.
    for (const char* name : {"ab", "abcdefghijklmnopq", "   ", "Éva", "a-b-c", "a.bc", "ab cd"}) {
        SCOPED_TRACE(name);
        service.clear_log();
        auto r = friend_request(*st, name);
        ASSERT_FALSE(r);
        expect_error(r.error(), AppError::Kind::invalid, "Enter a Qelm display name (3-16 letters, digits or underscores)");
        EXPECT_TRUE(nothing_sent());
    }
    // The bounds hold on both sides: 3 and 16 characters pass, and so does a name made only of
    // underscores.
    for (const char* name : {"abc", "abcdefghijklmnop", "___"}) EXPECT_TRUE(friend_request(*st, name)) << name;

    // Signed out, a bad name is still the answer.
    st->api->put_session(std::nullopt);
    // The name is checked before the session, so "x" is still invalid, while a valid name reaches
    // the session check and gets unauthorized.
    expect_error(friend_request(*st, "x"), AppError::Kind::invalid,
                 "Enter a Qelm display name (3-16 letters, digits or underscores)");
    EXPECT_EQ(test::error_kind(friend_request(*st, "Steve_01")), AppError::Kind::unauthorized);
}

TEST_F(SocialCommands, ARequestAnsweredWithoutAStatusIsMalformed) {
    // A 204, an empty 202, an array and a numeric status all lack a text status, so each becomes
    // an internal error.
    for (auto [status, body] : {std::pair{204, ""}, std::pair{202, ""}, std::pair{202, "[]"}, std::pair{202, R"({"status":1})"}}) {
        SCOPED_TRACE(body);
        service.reply("POST", "/me/friends/requests", status, body);
        auto r = friend_request(*st, "Steve_01");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    }
}

// Every id goes into the path as one percent-encoded segment ("/" as %2F, space as %20); an empty
// id leaves a trailing slash, and blocking sends the id in the body instead.
TEST_F(SocialCommands, IdsAreOnePathSegmentAndAnyAnswerIsNull) {
    struct Row {
        std::function<Status()> call;
        const char* method;
        const char* target;
        const char* body;
    };
    const Row rows[] = {
        {[&] { return friend_answer(*st, "a/b", true); }, "POST", "/me/friends/requests/a%2Fb/accept", ""},
        {[&] { return friend_answer(*st, "a/b", false); }, "POST", "/me/friends/requests/a%2Fb/decline", ""},
        {[&] { return friend_cancel(*st, "x y"); }, "DELETE", "/me/friends/requests/x%20y", ""},
        {[&] { return friend_remove(*st, "x y"); }, "DELETE", "/me/friends/x%20y", ""},
        {[&] { return friend_remove(*st, ""); }, "DELETE", "/me/friends/", ""},
        {[&] { return friend_block(*st, "x y", true); }, "POST", "/me/blocks", R"({"user_id":"x y"})"},
        {[&] { return friend_block(*st, "x y", false); }, "DELETE", "/me/blocks/x%20y", ""},
    };
    for (const auto& row : rows) {
        for (auto [status, body] : {std::pair{204, ""}, std::pair{200, ""}, std::pair{200, R"({"ok":true})"}, std::pair{200, "[1]"}}) {
            SCOPED_TRACE(::testing::Message() << row.target << " answered " << status << " " << body);
            service.clear_log();
            // The route matches the exact encoded target, so a differently encoded path would miss
            // it; any of 204, an empty 200, an object or an array counts as success.
            service.route(row.method, row.target, [status, body](const httplib::Request&, httplib::Response& res) { answer(res, status, body); });
            auto r = row.call();
            EXPECT_TRUE(r) << r.error().debug();
            auto req = only_request();
            EXPECT_EQ(req.method, row.method);
            EXPECT_EQ(req.target, row.target);
            EXPECT_EQ(req.body, row.body);
        }
    }
    service.route("DELETE", "/me/friends/u1", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, "not json", "text/plain");
    });
    // A body that is present but not JSON is still refused as internal, unlike the JSON answers
    // above.
    EXPECT_EQ(test::error_kind(friend_remove(*st, "u1")), AppError::Kind::internal);
}

}  // namespace
}  // namespace qelm::commands::social
