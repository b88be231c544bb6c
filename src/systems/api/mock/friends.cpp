/*
 * Keeps the mock's friend graph in the friends, incoming, outgoing and blocked lists of MockState,
 * and answers the friend and block routes by reading and rewriting those lists. A sent request is
 * appended to outgoing, unless the other side already asked, in which case their incoming request
 * becomes a friendship. Accepting, declining, cancelling, unfriending and blocking each take
 * records out of the lists. Names compare ASCII case-insensitively, and ids must match exactly as
 * text on "id" or "user_id". Timestamps come from state.now(), so a test clock fixes them.
 */
#include <fmt/format.h>

#include "platform/text.hpp"
#include "records/api/types/account.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// A missing member and a non-text value both read as the empty text, so a record without "user_id"
// matches only an empty id.
std::string text_at(const json::Value& v, std::string_view member) {
    const json::Value* m = json::find(v, member);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::string user_text(const json::Value& request, std::string_view member) {
    const json::Value* user = json::find(request, "user");
    return user ? text_at(*user, member) : std::string();
}

// Lower-cases ASCII letters before comparing, so "Steve" and "sTEVE" name the same account.
bool same_name(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::unexpected<MockError> not_found() { return std::unexpected(error(404, "not_found")); }

// A request's user, now a friend since `now`.
json::Value befriend(const json::Value& request, std::uint64_t now) {
    json::Value f = json::Value::object();
    f["display_name"] = member_or_null(member_or_null(request, "user"), "display_name");
    f["server"] = nullptr;
    f["since"] = fsutil::format_rfc3339(now);
    f["status"] = "online";
    f["user_id"] = member_or_null(member_or_null(request, "user"), "user_id");
    return f;
}

template <class Pred>
std::size_t remove_all(std::vector<json::Value>& list, Pred pred) {
    return std::erase_if(list, pred);
}

// Removes the records whose "user_id" is `id`; false when there was none.
bool remove_user(std::vector<json::Value>& list, std::string_view id) {
    // Removes every record with that id, not just the first; the count only decides the result.
    return remove_all(list, [&](const json::Value& r) { return text_at(r, "user_id") == id; }) > 0;
}

}  // namespace

MockOutcome get_me_friends(MockState& state, const RouteRequest&) {
    json::Value v = json::Value::object();
    v["friends"] = array_of(state.friends);
    v["incoming"] = array_of(state.incoming);
    v["outgoing"] = array_of(state.outgoing);
    return MockReply::Json(200, std::move(v));
}

MockOutcome get_me_blocks(MockState& state, const RouteRequest&) {
    return MockReply::Json(200, array_of(state.blocked));
}

MockOutcome post_friend_request(MockState& state, const RouteRequest& req) {
    // The name is trimmed before validation, so " Steve " is checked and stored as "Steve".
    std::string name(text::trim(req.text("display_name")));
    if (!types::is_display_name(name))
        return std::unexpected(error(400, "invalid_display_name",
                                     "display name must be 3-16 characters of letters, digits and underscore"));
    // "nobody" in any letter case answers 404, but only after it has passed validation as a
    // display name.
    if (same_name(name, "nobody")) return not_found();
    if (same_name(name, text_at(state.me, "display_name")))
        return std::unexpected(error(400, "cannot_friend_self", "you cannot send a friend request to yourself"));
    for (const auto& f : state.friends)
        if (same_name(text_at(f, "display_name"), name)) return std::unexpected(error(409, "already_friends"));

    json::Value answer = json::Value::object();
    // A matching incoming request means both sides asked. befriend reads the record before it is
    // erased, and the early return keeps the loop from touching the invalidated iterator.
    for (auto it = state.incoming.begin(); it != state.incoming.end(); ++it) {
        if (!same_name(user_text(*it, "display_name"), name)) continue;
        // Both asked: they are friends now.
        state.friends.push_back(befriend(*it, state.now()));
        state.incoming.erase(it);
        answer["status"] = "friends";
        return MockReply::Json(202, std::move(answer));
    }
    answer["status"] = "requested";
    // A second request to the same name answers 202 "requested" again without adding a duplicate.
    for (const auto& r : state.outgoing)
        if (same_name(user_text(r, "display_name"), name)) return MockReply::Json(202, std::move(answer));

    // Both new ids end in the counter zero-padded to twelve digits, so counter 7 gives
    // "...-000000000007". Incrementing first keeps ids from repeating within one state.
    const std::uint64_t n = ++state.counter;
    json::Value user = json::Value::object();
    user["display_name"] = name;
    user["user_id"] = fmt::format("9a2d0000-0000-4000-8000-{:012}", n);
    json::Value request = json::Value::object();
    request["created_at"] = fsutil::format_rfc3339(state.now());
    request["id"] = fmt::format("6f1c0000-0000-4000-8000-{:012}", n);
    request["user"] = std::move(user);
    state.outgoing.push_back(std::move(request));
    return MockReply::Json(202, std::move(answer));
}

namespace {

// The request is moved out before erasing so it can still serve as the source for befriend;
// declining simply drops it. An unknown id answers 404 and changes nothing.
MockOutcome answer_request(MockState& state, const std::string& id, bool accept) {
    auto it = std::find_if(state.incoming.begin(), state.incoming.end(),
                           [&](const json::Value& r) { return text_at(r, "id") == id; });
    if (it == state.incoming.end()) return not_found();
    json::Value request = std::move(*it);
    state.incoming.erase(it);
    if (accept) state.friends.push_back(befriend(request, state.now()));
    return MockReply::NoContent();
}

}  // namespace

MockOutcome post_friend_request_accept(MockState& state, const RouteRequest& req) {
    return answer_request(state, req.params[0], true);
}

MockOutcome post_friend_request_decline(MockState& state, const RouteRequest& req) {
    return answer_request(state, req.params[0], false);
}

// Only outgoing requests can be cancelled here; an id from incoming answers 404.
MockOutcome delete_friend_request(MockState& state, const RouteRequest& req) {
    const std::string& id = req.params[0];
    auto it = std::find_if(state.outgoing.begin(), state.outgoing.end(),
                           [&](const json::Value& r) { return text_at(r, "id") == id; });
    if (it == state.outgoing.end()) return not_found();
    state.outgoing.erase(it);
    return MockReply::NoContent();
}

MockOutcome delete_friend(MockState& state, const RouteRequest& req) {
    if (!remove_user(state.friends, req.params[0])) return not_found();
    return MockReply::NoContent();
}

MockOutcome post_block(MockState& state, const RouteRequest& req) {
    const std::string id = req.text("user_id");
    if (id.empty()) return std::unexpected(error(400, "invalid_body"));
    // Only someone the account knows can be blocked: a friend, or either side of a request.
    std::optional<json::Value> name;
    // The first match wins, searching friends before incoming and outgoing, which is why each test
    // checks !name.
    for (const auto& f : state.friends)
        if (!name && text_at(f, "user_id") == id) name = member_or_null(f, "display_name");
    for (const auto* list : {&state.incoming, &state.outgoing})
        for (const auto& r : *list)
            if (!name && user_text(r, "user_id") == id)
                name = member_or_null(member_or_null(r, "user"), "display_name");
    // A block removes the user from every list. Blocking the same user again therefore answers
    // 404, unless a new friendship or request has brought them back.
    if (!name) return not_found();

    remove_user(state.friends, id);
    for (auto* list : {&state.incoming, &state.outgoing})
        remove_all(*list, [&](const json::Value& r) { return user_text(r, "user_id") == id; });
    // Keeps one blocked record per user, so its "since" stays the time of the first block.
    bool known = std::any_of(state.blocked.begin(), state.blocked.end(),
                             [&](const json::Value& b) { return text_at(b, "user_id") == id; });
    if (!known) {
        json::Value b = json::Value::object();
        b["display_name"] = std::move(*name);
        b["since"] = fsutil::format_rfc3339(state.now());
        b["user_id"] = id;
        state.blocked.push_back(std::move(b));
    }
    return MockReply::NoContent();
}

MockOutcome delete_block(MockState& state, const RouteRequest& req) {
    if (!remove_user(state.blocked, req.params[0])) return not_found();
    return MockReply::NoContent();
}

}  // namespace qelm::api::mock
