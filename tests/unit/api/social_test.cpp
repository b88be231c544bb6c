// Presence messages as read from the stream, and the "friends://event" payloads made of
// them, compared as exact text.
#include <gtest/gtest.h>

#include "app/recording_handle.hpp"
#include "records/api/types/social.hpp"

namespace qelm::api::types {
namespace {

// Stands in for the current time. It appears wherever a payload needs a time that the message
// lacks: since for a non-offline presence, created_at of a request and since of a new friend.
constexpr std::string_view now = "2026-04-02T10:00:00Z";

// Renders every payload of one message as compact JSON, one per line, or "unreadable: " plus the
// error. Each row can then compare a single string, and a message with no payloads gives "".
std::string payloads_text(std::string_view message) {
    auto event = read_ws_event(message);
    if (!event) return "unreadable: " + event.error();
    std::string out;
    // The event is moved in, since friend_event_payloads takes it by value.
    for (const auto& p : friend_event_payloads(std::move(*event), now)) out += json::write(p) + "\n";
    return out;
}

// The type member may appear anywhere in the object. Unknown members, including one named "type2",
// are skipped.
TEST(WsEventReading, ReadableMessagesAndTheirKinds) {
    struct Row {
        const char* text;
        const char* type;
    };
    const Row rows[] = {
        {R"({"user_id":"u1","status":"away","type":"presence"})", "presence"},  // "type" last
        {R"( {"type":"presence","user_id":"u1","status":"online","server":null} )", "presence"},
        {R"({"type":"hello","user_id":"me"})", "hello"},
        {R"({"type":"friend_request","request_id":"r1","from":{"user_id":"u2","display_name":"Bo"}})",
         "friend_request"},
        {R"({"type":"pong","anything":[1,2],"type2":"x"})", "pong"},
        {R"({"type":"session_revoked","reason":"other device"})", "session_revoked"},
        {R"({"type":"error","code":"rate_limited"})", "error"},
        {R"({"type":"invite","from":{"user_id":"u2","display_name":"Bo","avatar_url":null}})", "invite"},
        {R"({"type":"friend_removed","user_id":"u3","extra":{"deep":true}})", "friend_removed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto e = read_ws_event(row.text);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->type(), row.type);
    }

    // Absent optional parts read as empty: the friends list of hello, a null server, a missing
    // last_seen and a missing avatar_url.
    auto hello = read_ws_event(R"({"type":"hello","user_id":"me"})");
    EXPECT_TRUE(std::get<WsHello>(hello->kind).friends.empty());
    auto presence = read_ws_event(R"({"type":"presence","user_id":"u1","status":"online","server":null})");
    const auto& p = std::get<WsPresence>(presence->kind);
    EXPECT_FALSE(p.server);
    EXPECT_FALSE(p.last_seen);
    auto request =
        read_ws_event(R"({"type":"friend_request","request_id":"r1","from":{"user_id":"u2","display_name":"Bo"}})");
    EXPECT_FALSE(std::get<WsFriendRequest>(request->kind).from.avatar_url);
}

// Refused messages include: friends given as null, a nested from without display_name, a type with
// different case, an unknown or non-string type, a missing type, duplicate members, a missing or
// non-string status, text after the object, a non-object, non-JSON text, and an error without a
// code.
TEST(WsEventReading, UnreadableMessages) {
    const char* rows[] = {
        R"({"type":"hello","user_id":"me","friends":null})",
        R"({"type":"friend_request","request_id":"r1","from":{"user_id":"u2"}})",
        R"({"type":"Presence","user_id":"u1","status":"online"})",
        R"({"type":"ping"})",
        R"({"type":1})",
        R"({"user_id":"u1","status":"online"})",
        R"({"type":"pong","type":"pong"})",
        R"({"type":"presence","user_id":"u1"})",
        R"({"type":"presence","user_id":"u1","status":5})",
        R"({"type":"presence","user_id":"u1","status":"a","status":"b"})",
        R"({"type":"pong"} x)",
        R"(["presence","u1","online"])",
        R"(not json)",
        R"({"type":"error"})",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_ws_event(text));
    }
    // For an unknown type, the error text names the variant it met.
    auto unknown = read_ws_event(R"({"type":"ping"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown variant `ping`"), std::string::npos) << unknown.error();
}

// Payload keys come out sorted. For a presence, only the exact status "offline" takes since from
// last_seen, or null without it. "Offline" or any other status takes the current time.
// friend_added becomes friend_accepted, and friend_request becomes an incoming request. Both
// rename user_id to id and fill null Minecraft fields. hello yields one presence payload per
// friend, in order. pong, error, session_revoked and an empty hello yield nothing.
TEST(FriendEventPayloads, ExactTextPerKind) {
    struct Row {
        const char* message;
        const char* payloads;
    };
    const Row rows[] = {
        {R"({"type":"presence","user_id":"u1","status":"offline"})",
         R"({"presence":{"server":null,"since":null,"status":"offline"},"type":"presence","user_id":"u1"})"
         "\n"},
        {R"({"type":"presence","user_id":"u1","status":"offline","last_seen":"2026-04-01T22:10:00Z"})",
         R"({"presence":{"server":null,"since":"2026-04-01T22:10:00Z","status":"offline"},"type":"presence","user_id":"u1"})"
         "\n"},
        {R"({"type":"presence","user_id":"u1","status":"Offline","last_seen":"2026-04-01T22:10:00Z"})",
         R"({"presence":{"server":null,"since":"2026-04-02T10:00:00Z","status":"Offline"},"type":"presence","user_id":"u1"})"
         "\n"},
        {R"({"type":"presence","user_id":"u1","status":"in_game","server":"mc.example.org:25565"})",
         R"({"presence":{"server":"mc.example.org:25565","since":"2026-04-02T10:00:00Z","status":"in_game"},"type":"presence","user_id":"u1"})"
         "\n"},
        {R"({"type":"friend_added","friend":{"user_id":"u2","display_name":"Bo","avatar_url":"https://a.example/b.png"}})",
         R"({"friend":{"avatar_url":"https://a.example/b.png","display_name":"Bo","id":"u2","minecraft_name":null,"minecraft_uuid":null,"presence":{"server":null,"since":null,"status":"offline"},"since":"2026-04-02T10:00:00Z"},"type":"friend_accepted"})"
         "\n"},
        {R"({"from":{"display_name":"Bo","user_id":"u2"},"request_id":"r7","type":"friend_request"})",
         R"({"request":{"created_at":"2026-04-02T10:00:00Z","direction":"incoming","id":"r7","user":{"avatar_url":null,"display_name":"Bo","id":"u2","minecraft_name":null,"minecraft_uuid":null}},"type":"friend_request"})"
         "\n"},
        {R"({"type":"friend_removed","user_id":"u3"})", R"({"type":"friend_removed","user_id":"u3"})"
                                                        "\n"},
        {R"({"type":"invite","from":{"user_id":"u2","display_name":"Bo"}})",
         R"({"from":{"avatar_url":null,"display_name":"Bo","id":"u2","minecraft_name":null,"minecraft_uuid":null},"server":null,"type":"invite"})"
         "\n"},
        {R"({"type":"hello","user_id":"me","friends":[{"user_id":"a","status":"online"},{"user_id":"b","status":"offline","last_seen":"2026-03-01T00:00:00Z"},{"user_id":"c","status":"away","server":"s.example"}]})",
         R"({"presence":{"server":null,"since":"2026-04-02T10:00:00Z","status":"online"},"type":"presence","user_id":"a"})"
         "\n"
         R"({"presence":{"server":null,"since":"2026-03-01T00:00:00Z","status":"offline"},"type":"presence","user_id":"b"})"
         "\n"
         R"({"presence":{"server":"s.example","since":"2026-04-02T10:00:00Z","status":"away"},"type":"presence","user_id":"c"})"
         "\n"},
        {R"({"type":"hello","user_id":"me","friends":[]})", ""},
        {R"({"type":"pong"})", ""},
        {R"({"type":"error","code":"x"})", ""},
        {R"({"type":"session_revoked"})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(payloads_text(row.message), row.payloads);
    }
}

TEST(FriendEventPayloads, EmittedUnderTheFriendsEventName) {
    app::RecordingHandle handle;
    emit_friends_event(handle, json::parse(R"({"type":"friend_removed","user_id":"u3"})").value());
    ASSERT_EQ(handle.events().size(), 1u);
    EXPECT_EQ(handle.events()[0].name, "friends://event");
    EXPECT_EQ(json::write(handle.events()[0].payload), R"({"type":"friend_removed","user_id":"u3"})");
}

}  // namespace
}  // namespace qelm::api::types
