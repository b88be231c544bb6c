#pragma once
// Friends as the service sends them (in the friends answers and on the presence stream)
// and as the page receives them. A presence message is one JSON object whose "type" names
// its kind and may stand anywhere among the other keys; a message that does not read is
// unreadable as a whole, and nothing of it is used.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/json.hpp"

namespace qelm::api::types {

// The presence statuses told apart here. A friend's status may be any text and is passed
// on as it came; the texts stand only where JSON is read or written.
enum class PresenceStatus : std::uint8_t { online, in_game, away, offline };

// In the order of `PresenceStatus`.
inline constexpr std::array<std::string_view, 4> status_texts = {"online", "in_game", "away", "offline"};

constexpr std::string_view status_text(PresenceStatus s) { return status_texts[static_cast<std::size_t>(s)]; }

// None for any other text; the match is byte for byte.
std::optional<PresenceStatus> read_status(std::string_view text);

// ---- read from the service ---------------------------------------------------

struct UserRef {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> avatar_url;

    static const json::Reader<UserRef> codec;
};

struct FriendPresence {
    std::string user_id;
    std::string status;  // any text is kept as it came
    std::optional<std::string> server;
    std::optional<std::string> last_seen;

    static const json::Reader<FriendPresence> codec;
};

// The kinds of presence message, by their "type".
struct WsHello {
    std::string user_id;  // the player's own
    std::vector<FriendPresence> friends;
};
struct WsPresence : FriendPresence {};
struct WsFriendRequest {
    std::string request_id;
    UserRef from;
};
struct WsFriendAdded {
    UserRef friend_;  // "friend"
};
struct WsFriendRemoved {
    std::string user_id;
};
struct WsInvite {
    UserRef from;
    std::optional<std::string> server;
};
struct WsSessionRevoked {};
struct WsPong {};
struct WsError {
    std::string code;
};

struct WsEvent {
    std::variant<WsHello, WsPresence, WsFriendRequest, WsFriendAdded, WsFriendRemoved, WsInvite, WsSessionRevoked,
                 WsPong, WsError>
        kind;

    // The message's "type" text.
    std::string_view type() const;
};

json::Decoded<WsEvent> read_ws_event(std::string_view text);
json::Decoded<WsEvent> read_ws_event_value(const json::Value& v);

// Each kind from the keys set aside while looking for "type" (an object).
json::Decoded<WsHello> read_ws_hello(const json::Value& rest);
json::Decoded<WsPresence> read_ws_presence(const json::Value& rest);
json::Decoded<WsFriendRequest> read_ws_friend_request(const json::Value& rest);
json::Decoded<WsFriendAdded> read_ws_friend_added(const json::Value& rest);
json::Decoded<WsFriendRemoved> read_ws_friend_removed(const json::Value& rest);
json::Decoded<WsInvite> read_ws_invite(const json::Value& rest);
json::Decoded<WsError> read_ws_error(const json::Value& rest);

// ---- written for the page ------------------------------------------------------

struct FriendUser {
    std::string id;
    std::string display_name;
    std::optional<std::string> minecraft_uuid;
    std::optional<std::string> minecraft_name;
    std::optional<std::string> avatar_url;

    // The service's user: no Minecraft identity is ever known here.
    static FriendUser from(const UserRef& u);
    static const json::Writer<FriendUser> codec;  // as `write_friend_user`
};

struct PresenceView {
    std::string status;
    std::optional<std::string> server;
    std::optional<std::string> since;

    static const json::Writer<PresenceView> codec;
};

struct FriendEntry {
    FriendUser user;  // its five keys stand at the top level
    PresenceView presence;
    std::optional<std::string> since;

    static const json::Writer<FriendEntry> codec;
};

struct FriendRequestEntry {
    std::string id;
    std::string direction;  // "incoming" or "outgoing"
    FriendUser user;
    std::optional<std::string> created_at;

    static const json::Writer<FriendRequestEntry> codec;
};

json::Value write_friend_user(const FriendUser& u);

// ---- "friends://event" ------------------------------------------------------------

// The payloads one message gives, in sending order, each with its keys in ascending order
// at every depth; `now` is the message's one event time (RFC 3339).
std::vector<json::Value> friend_event_payloads(WsEvent event, std::string_view now);
// The same, each payload handed to `sink` as soon as it is built, so a long friend list never
// stands twice in memory; `sink` answers false to stop.
void friend_event_payloads(WsEvent event, std::string_view now, const std::function<bool(json::Value)>& sink);
// A failure to emit is ignored.
void emit_friends_event(AppHandle& app, const json::Value& payload);

}  // namespace qelm::api::types

namespace qelm::api::types {

// ---- the friends endpoints ----------------------------------------------------------

struct FriendWire {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> since;
    std::string status{status_text(PresenceStatus::offline)};  // when the service leaves it out; null is refused
    std::optional<std::string> server;
    std::optional<std::string> last_seen;
    std::optional<std::string> avatar_url;

    static const json::Reader<FriendWire> codec;
};

struct FriendRequestWire {
    std::string id;
    UserRef user;
    std::optional<std::string> created_at;

    static const json::Reader<FriendRequestWire> codec;
};

// GET /me/friends.
struct FriendsResp {
    std::vector<FriendWire> friends;
    std::vector<FriendRequestWire> incoming;
    std::vector<FriendRequestWire> outgoing;

    static const json::Reader<FriendsResp> codec;
};

// One entry of GET /me/blocks.
struct BlockedWire {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> since;  // read, never passed on

    static const json::Reader<BlockedWire> codec;
};

// The friends answer for the page.
struct FriendsList {
    std::vector<FriendEntry> friends;
    std::vector<FriendRequestEntry> requests;  // incoming, then outgoing
    std::vector<FriendUser> blocked;

    static FriendsList from(FriendsResp resp, std::vector<BlockedWire> blocks);
    static const json::Writer<FriendsList> codec;
};

}  // namespace qelm::api::types
