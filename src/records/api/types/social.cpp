/*
 * Reads the service's friend data and presence-stream messages into records, and turns them into
 * the page's payloads. A message is parsed, then split walks its object once, taking out the
 * "type" member and setting the rest aside; read_event picks the reader for that kind and wraps
 * the result in a WsEvent. friend_event_payloads then visits the event and builds zero or more
 * "type"-tagged payloads, handing each to a sink, and emit_friends_event sends one payload to the
 * page. FriendsList::from reshapes the friends and blocks answers into the page's list.
 */
#include "records/api/types/social.hpp"

#include <array>

#include <fmt/format.h>

namespace qelm::api::types {
namespace {

// In the order of the alternatives of `WsEvent::kind`.
constexpr std::array<std::string_view, 9> kinds = {"hello",           "presence",       "friend_request",
                                                   "friend_added",    "friend_removed", "invite",
                                                   "session_revoked", "pong",           "error"};

// Joins the nine kinds in table order as "`hello`, `presence`, … `pong` or `error`".
std::string unknown_variant(std::string_view name) {
    std::string expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Nothing goes before the first kind. With nine kinds, i = 8 is the last and gets " or ",
        // while i = 1 through 7 get ", ".
        if (i) expected += i + 1 == kinds.size() ? " or " : ", ";
        expected += fmt::format("`{}`", kinds[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// Returns the table's own view rather than one into the tag, so the kind stays valid after the
// message value it came from is gone. A non-string tag or an unlisted name fails.
json::Decoded<std::string_view> kind_of(const json::Value& tag) {
    if (!tag.is_string()) return std::unexpected(json::type_error(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    for (std::string_view k : kinds)
        if (k == name) return k;
    return std::unexpected(unknown_variant(name));
}

// Walks the members once: the tag is read when met, everything else is set aside in order.
struct Split {
    // Always points into `kinds`, never into the parsed message.
    std::string_view kind;
    // An object holding every member except "type", in the order met.
    json::Value rest;
};

// Takes the members over, so a long friend list is never copied.
json::Decoded<Split> split(json::Value v) {
    // Takes the message by value so its members can be moved into `rest`. A non-object, a second
    // "type" or no "type" at all fails the whole message.
    if (!v.is_object()) return std::unexpected(json::type_error(v, "internally tagged enum WsEvent"));
    Split out{{}, json::Value::object()};
    bool tagged = false;
    // out.rest was made an object just above, so this refers to its member list.
    auto& rest = out.rest.get_ref<json::Value::object_t&>();
    for (auto& [key, value] : v.get_ref<json::Value::object_t&>()) {
        if (key != "type") {
            // Moving leaves v's members hollow; v is not read again after the loop.
            rest.emplace_back(key, std::move(value));
            continue;
        }
        // A repeated "type" fails even when both copies name the same kind.
        if (tagged) return std::unexpected(std::string("duplicate field `type`"));
        out.kind = TRY(kind_of(value));
        tagged = true;
    }
    if (!tagged) return std::unexpected(std::string("missing field `type`"));
    return out;
}

// Sets "type", overwriting any member of that name, then hands the object to json::sorted, which
// gives the ascending key order the header promises for every payload.
json::Value typed(std::string_view type, json::Value v) {
    v["type"] = std::string(type);
    return json::sorted(std::move(v));
}

json::Value presence_payload(FriendPresence p, std::string_view now) {
    // Only an exactly "offline" status carries the last-seen time; any other holds since now.
    std::optional<std::string> since =
        read_status(p.status) == PresenceStatus::offline ? std::move(p.last_seen) : std::optional<std::string>(now);
    // The status text goes out as it came, even one read_status does not know; only `since`
    // depends on it. For example, "Offline" gives since = now, while "offline" with no last_seen
    // gives no since.
    PresenceView view{std::move(p.status), std::move(p.server), std::move(since)};
    json::Value v = json::Value::object();
    v["user_id"] = std::move(p.user_id);
    v["presence"] = json::to_value(view);
    return typed("presence", std::move(v));
}

}  // namespace

// The enum value is the index of its text, because status_texts follows PresenceStatus's order;
// for example, "away" sits at index 2 and gives PresenceStatus::away.
std::optional<PresenceStatus> read_status(std::string_view text) {
    for (std::size_t i = 0; i < status_texts.size(); ++i)
        if (status_texts[i] == text) return static_cast<PresenceStatus>(i);
    return std::nullopt;
}

using json::def;
using json::opt;
using json::req;

constexpr auto user_ref =
    json::describe<UserRef>({"UserRef"}, req("user_id", &UserRef::user_id), req("display_name", &UserRef::display_name),
                            opt("avatar_url", &UserRef::avatar_url));
// constinit makes the reader part of static initialization, so it exists before any dynamic
// initializer could read a UserRef.
constinit const json::Reader<UserRef> UserRef::codec = json::reader<user_ref>;
constexpr auto friend_presence =
    json::describe<FriendPresence>({"FriendPresence"}, req("user_id", &FriendPresence::user_id),
                                   req("status", &FriendPresence::status), opt("server", &FriendPresence::server),
                                   opt("last_seen", &FriendPresence::last_seen));
constinit const json::Reader<FriendPresence> FriendPresence::codec = json::reader<friend_presence>;
// friends is def, so a hello without that key reads as an empty friend list.
constexpr auto ws_hello =
    json::describe<WsHello>({"Hello"}, req("user_id", &WsHello::user_id), def("friends", &WsHello::friends));
constexpr auto ws_friend_request =
    json::describe<WsFriendRequest>({"FriendRequest"}, req("request_id", &WsFriendRequest::request_id),
                                    req("from", &WsFriendRequest::from));
constexpr auto ws_friend_added = json::describe<WsFriendAdded>({"FriendAdded"}, req("friend", &WsFriendAdded::friend_));
constexpr auto ws_friend_removed =
    json::describe<WsFriendRemoved>({"FriendRemoved"}, req("user_id", &WsFriendRemoved::user_id));
constexpr auto ws_invite =
    json::describe<WsInvite>({"Invite"}, req("from", &WsInvite::from), opt("server", &WsInvite::server));
constexpr auto ws_error = json::describe<WsError>({"Error"}, req("code", &WsError::code));

// kinds follows the variant's alternative order, so the active index picks the text; for example,
// a WsPong has index 7 and gives "pong".
std::string_view WsEvent::type() const { return kinds[kind.index()]; }

json::Decoded<WsHello> read_ws_hello(const json::Value& rest) { return ws_hello.read(rest); }

// WsPresence adds nothing to FriendPresence, so FriendPresence's own reader fills the base part.
json::Decoded<WsPresence> read_ws_presence(const json::Value& rest) {
    WsPresence p;
    static_cast<FriendPresence&>(p) = TRY(json::decode<FriendPresence>(rest));
    return p;
}

json::Decoded<WsFriendRequest> read_ws_friend_request(const json::Value& rest) { return ws_friend_request.read(rest); }
json::Decoded<WsFriendAdded> read_ws_friend_added(const json::Value& rest) { return ws_friend_added.read(rest); }
json::Decoded<WsFriendRemoved> read_ws_friend_removed(const json::Value& rest) { return ws_friend_removed.read(rest); }
json::Decoded<WsInvite> read_ws_invite(const json::Value& rest) { return ws_invite.read(rest); }
json::Decoded<WsError> read_ws_error(const json::Value& rest) { return ws_error.read(rest); }

namespace {

// The kind is matched against texts from `kinds`. The two memberless kinds never read `rest`, so
// any members they carry are ignored.
json::Decoded<WsEvent> read_event(json::Value v) {
    auto [kind, rest] = TRY(split(std::move(v)));
    // Turns one kind's reader result into a WsEvent, passing its failure text through unchanged.
    auto wrap = [](auto r) -> json::Decoded<WsEvent> {
        if (!r) return std::unexpected(std::move(r.error()));
        return WsEvent{std::move(*r)};
    };
    if (kind == "hello") return wrap(read_ws_hello(rest));
    if (kind == "presence") return wrap(read_ws_presence(rest));
    if (kind == "friend_request") return wrap(read_ws_friend_request(rest));
    if (kind == "friend_added") return wrap(read_ws_friend_added(rest));
    if (kind == "friend_removed") return wrap(read_ws_friend_removed(rest));
    if (kind == "invite") return wrap(read_ws_invite(rest));
    if (kind == "session_revoked") return WsEvent{WsSessionRevoked{}};
    if (kind == "pong") return WsEvent{WsPong{}};
    // kind_of admits only nine names, so a kind that matched none of the tests above can only be
    // "error".
    return wrap(read_ws_error(rest));
}

}  // namespace

// The const parameter means read_event receives a copy, which split then empties; the caller's
// value is left as it was.
json::Decoded<WsEvent> read_ws_event_value(const json::Value& v) { return read_event(v); }

json::Decoded<WsEvent> read_ws_event(std::string_view text) {
    // A text that does not parse fails before any kind is looked at. The parsed value is then
    // moved in rather than copied.
    auto v = TRY(json::parse_value(text));
    return read_event(std::move(v));
}

FriendUser FriendUser::from(const UserRef& u) {
    // Both Minecraft fields stay empty; only the three UserRef members carry over.
    return FriendUser{u.user_id, u.display_name, std::nullopt, std::nullopt, u.avatar_url};
}

// All five keys are always set, with json::optional_value giving the value for an absent optional,
// so every user shows the page the same keys.
json::Value write_friend_user(const FriendUser& u) {
    json::Value v = json::Value::object();
    v["id"] = u.id;
    v["display_name"] = u.display_name;
    v["minecraft_uuid"] = json::optional_value(u.minecraft_uuid);
    v["minecraft_name"] = json::optional_value(u.minecraft_name);
    v["avatar_url"] = json::optional_value(u.avatar_url);
    return v;
}

namespace {

json::Value write_presence_view(const PresenceView& p) {
    json::Value v = json::Value::object();
    v["status"] = p.status;
    v["server"] = json::optional_value(p.server);
    v["since"] = json::optional_value(p.since);
    return v;
}

// Builds on the user's object, so an entry has the five user keys plus "presence" and "since". The
// top-level since belongs to the friendship and is separate from presence.since.
json::Value write_friend_entry(const FriendEntry& f) {
    json::Value v = write_friend_user(f.user);
    v["presence"] = write_presence_view(f.presence);
    v["since"] = json::optional_value(f.since);
    return v;
}

// The request's user is nested under "user" rather than merged as in write_friend_entry.
json::Value write_request_entry(const FriendRequestEntry& r) {
    json::Value v = json::Value::object();
    v["id"] = r.id;
    v["direction"] = r.direction;
    v["user"] = write_friend_user(r.user);
    v["created_at"] = json::optional_value(r.created_at);
    return v;
}

}  // namespace

// Each writer wraps one function above; constinit fixes them during static initialization.
constinit const json::Writer<FriendUser> FriendUser::codec{write_friend_user};
constinit const json::Writer<PresenceView> PresenceView::codec{write_presence_view};
constinit const json::Writer<FriendEntry> FriendEntry::codec{write_friend_entry};
constinit const json::Writer<FriendRequestEntry> FriendRequestEntry::codec{write_request_entry};

// The collecting sink always answers true, so every payload of the event is kept, in order.
std::vector<json::Value> friend_event_payloads(WsEvent event, std::string_view now) {
    std::vector<json::Value> out;
    friend_event_payloads(std::move(event), now, [&](json::Value v) {
        out.push_back(std::move(v));
        return true;
    });
    return out;
}

// Takes the event by value so friend lists and strings can be moved into the payloads instead of
// copied.
void friend_event_payloads(WsEvent event, std::string_view now, const std::function<bool(json::Value)>& sink) {
    // One optional copy of `now` serves as both a pushed request's created_at and a new friend's
    // since.
    const std::optional<std::string> at{std::string(now)};
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, WsHello>) {
                // Only a hello can give several payloads, one per friend, and only here does a
                // false from sink stop early. Friends after the stop are never built.
                for (auto& f : e.friends)
                    if (!sink(presence_payload(std::move(f), now))) return;
            } else if constexpr (std::is_same_v<E, WsPresence>) {
                sink(presence_payload(std::move(e), now));
            } else if constexpr (std::is_same_v<E, WsFriendRequest>) {
                // A request pushed on the stream is always "incoming", and its creation time is
                // the event time.
                FriendRequestEntry r{std::move(e.request_id), "incoming", FriendUser::from(e.from), at};
                json::Value v = json::Value::object();
                v["request"] = json::to_value(r);
                sink(typed("friend_request", std::move(v)));
            } else if constexpr (std::is_same_v<E, WsFriendAdded>) {
                // A newly added friend starts offline, with no server and no presence since; the
                // friendship's since is the event time. The payload kind is "friend_accepted", not
                // the message's "friend_added".
                FriendEntry f{FriendUser::from(e.friend_),
                              PresenceView{std::string(status_text(PresenceStatus::offline)), std::nullopt,
                                           std::nullopt},
                              at};
                json::Value v = json::Value::object();
                v["friend"] = json::to_value(f);
                sink(typed("friend_accepted", std::move(v)));
            } else if constexpr (std::is_same_v<E, WsFriendRemoved>) {
                json::Value v = json::Value::object();
                v["user_id"] = std::move(e.user_id);
                sink(typed("friend_removed", std::move(v)));
            } else if constexpr (std::is_same_v<E, WsInvite>) {
                json::Value v = json::Value::object();
                // The inviter goes out as a full five-key user, nested under "from".
                v["from"] = write_friend_user(FriendUser::from(e.from));
                v["server"] = json::optional_value(e.server);
                sink(typed("invite", std::move(v)));
            }
            // session_revoked, pong and error give nothing.
        },
        event.kind);
}

void emit_friends_event(AppHandle& app, const json::Value& payload) {
    try {
        app.emit("friends://event", payload);
    } catch (...) {
        // The page is gone; the stream goes on.
    }
}

}  // namespace qelm::api::types

namespace qelm::api::types {

// Only user_id and display_name are req. status is def, so FriendWire's initializer supplies
// "offline" when the key is absent.
constexpr auto friend_wire =
    json::describe<FriendWire>({"FriendWire"}, req("user_id", &FriendWire::user_id),
                               req("display_name", &FriendWire::display_name), opt("since", &FriendWire::since),
                               def("status", &FriendWire::status), opt("server", &FriendWire::server),
                               opt("last_seen", &FriendWire::last_seen), opt("avatar_url", &FriendWire::avatar_url));
constinit const json::Reader<FriendWire> FriendWire::codec = json::reader<friend_wire>;
constexpr auto friend_request_wire =
    json::describe<FriendRequestWire>({"FriendRequestWire"}, req("id", &FriendRequestWire::id),
                                      req("user", &FriendRequestWire::user),
                                      opt("created_at", &FriendRequestWire::created_at));
constinit const json::Reader<FriendRequestWire> FriendRequestWire::codec = json::reader<friend_request_wire>;
// Each list is def, so an answer lacking one reads that list as empty.
constexpr auto friends_resp =
    json::describe<FriendsResp>({"FriendsResp"}, def("friends", &FriendsResp::friends),
                                def("incoming", &FriendsResp::incoming), def("outgoing", &FriendsResp::outgoing));
constinit const json::Reader<FriendsResp> FriendsResp::codec = json::reader<friends_resp>;
constexpr auto blocked_wire =
    json::describe<BlockedWire>({"BlockedWire"}, req("user_id", &BlockedWire::user_id),
                                req("display_name", &BlockedWire::display_name), opt("since", &BlockedWire::since));
constinit const json::Reader<BlockedWire> BlockedWire::codec = json::reader<blocked_wire>;

// Unlike presence_payload, this has no event time, so a friend who is not exactly offline gets no
// presence since at all.
FriendsList FriendsList::from(FriendsResp resp, std::vector<BlockedWire> blocks) {
    FriendsList out;
    for (auto& f : resp.friends) {
        // The last-seen time stands for "since" only when the friend is exactly offline.
        std::optional<std::string> since =
            read_status(f.status) == PresenceStatus::offline ? std::move(f.last_seen) : std::nullopt;
        // Friends are built field by field from FriendWire rather than through FriendUser::from;
        // the Minecraft fields stay empty.
        out.friends.push_back(FriendEntry{FriendUser{std::move(f.user_id), std::move(f.display_name), std::nullopt,
                                                     std::nullopt, std::move(f.avatar_url)},
                                          PresenceView{std::move(f.status), std::move(f.server), std::move(since)},
                                          std::move(f.since)});
    }
    // Each pair copy holds a pointer, so r still moves out of resp's own lists. The direction text
    // comes from the pair, giving incoming entries before outgoing ones.
    for (auto [list, direction] : {std::pair{&resp.incoming, "incoming"}, std::pair{&resp.outgoing, "outgoing"}})
        for (auto& r : *list)
            out.requests.push_back(
                FriendRequestEntry{std::move(r.id), direction, FriendUser::from(r.user), std::move(r.created_at)});
    // A blocked user keeps only id and display name; BlockedWire's since is dropped and there is
    // no avatar.
    for (auto& b : blocks)
        out.blocked.push_back(
            FriendUser{std::move(b.user_id), std::move(b.display_name), std::nullopt, std::nullopt, std::nullopt});
    return out;
}

namespace {

json::Value write_friends_list(const FriendsList& l) {
    json::Value v = json::Value::object();
    v["friends"] = json::to_value(l.friends);
    v["requests"] = json::to_value(l.requests);
    v["blocked"] = json::to_value(l.blocked);
    return v;
}

}  // namespace

constinit const json::Writer<FriendsList> FriendsList::codec{write_friends_list};

}  // namespace qelm::api::types
