/*
 * Commands for the player's friends, friend requests, blocks and own presence status. All but
 * presence_set are calls to the Qelm service through the authed client in st.api. friends_get
 * starts two spawned tasks that share one Both record through a shared_ptr, then waits on its
 * condition variable and merges the two answers with FriendsList::from. The write commands build
 * their path with an encoded id segment and turn the answer into a Status through done, dropping
 * its body. presence_set checks the status and hands it to the presence workflow instead of making
 * a request here.
 */
#include "commands/social.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "records/api/types/accepted.hpp"
#include "records/api/types/account.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands::social {
namespace {

using api::types::BlockedWire;
using api::types::FriendsResp;

// Two requests in flight; whichever fails first decides, and the other is left to finish
// on its own with nobody looking at it.
struct Both {
    std::mutex m;  // guards everything below
    std::condition_variable cv;
    std::optional<FriendsResp> friends;
    std::optional<std::vector<BlockedWire>> blocks;
    std::optional<AppError> failure;

    // Stores a success in its slot, or records the error only if no failure is stored yet, so the
    // first failure wins and later ones are dropped. It notifies after the lock is released, so
    // the woken waiter does not block on the mutex again.
    template <class T>
    void put(std::optional<T>& slot, Result<T> r) {
        {
            std::lock_guard lock(m);
            if (r) slot = std::move(*r);
            else if (!failure) failure = std::move(r.error());
        }
        cv.notify_all();
    }
};

// Only success or failure matters to the callers; the JSON answer is thrown away.
Status done(Result<json::Value> answer) {
    if (!answer) return fail(std::move(answer.error()));
    return {};
}

}  // namespace

constexpr auto request_sent = json::describe<RequestSent>({"RequestSent"}, json::req("status", &RequestSent::status),
                                                          json::req("display_name", &RequestSent::display_name));
constinit const json::Writer<RequestSent> RequestSent::codec = json::writer<request_sent>;

Result<api::types::FriendsList> friends_get(AppState& st) {
    // Held by a shared_ptr because friends_get may return on the first failure while the other
    // task is still running; that task keeps the record alive until it writes its result.
    auto both = std::make_shared<Both>();
    auto client = st.api;
    runtime::spawn(
        [both, client] { both->put(both->friends, api::request_authed<FriendsResp>(*client, "GET", "/me/friends")); });
    // The lambdas capture both and client by value and never touch st.
    runtime::spawn([both, client] {
        both->put(both->blocks, api::request_authed<std::vector<BlockedWire>>(*client, "GET", "/me/blocks"));
    });
    std::unique_lock lock(both->m);
    // The predicate guards against spurious wakeups and ends the wait on the first failure or when
    // both slots are filled.
    both->cv.wait(lock, [&] { return both->failure || (both->friends && both->blocks); });
    // A failure is returned even if the other answer also arrived. For example, if blocks fails at
    // once while friends is still loading, the blocks error is returned immediately.
    if (both->failure) return fail(std::move(*both->failure));
    return api::types::FriendsList::from(std::move(*both->friends), std::move(*both->blocks));
}

Result<RequestSent> friend_request(AppState& st, std::string name) {
    // The trimmed text is both checked and sent, so " Alex_1 " goes out as "Alex_1".
    std::string trimmed(text::trim(name));
    if (!api::types::is_display_name(trimmed))
        return fail(AppError::invalid("Enter a Qelm display name (3-16 letters, digits or underscores)"));
    json::Value body = json::Value::object();
    body["display_name"] = trimmed;
    auto answer = TRY(api::send_authed(*st.api, "POST", "/me/friends/requests", {}, api::RequestBody::Json(body)));
    auto accepted = TRY(api::decode_accepted(answer));
    // The name in the answer is the trimmed one that was sent, not one read back from the service.
    return RequestSent{std::move(accepted.status), std::move(trimmed)};
}

Status friend_answer(AppState& st, std::string id, bool accept) {
    return done(
        api::request_value(*st.api, "POST",
                           "/me/friends/requests/" + api::encode_path_segment(id) + (accept ? "/accept" : "/decline")));
}

Status friend_cancel(AppState& st, std::string id) {
    return done(api::request_value(*st.api, "DELETE", "/me/friends/requests/" + api::encode_path_segment(id)));
}

Status friend_remove(AppState& st, std::string user_id) {
    return done(api::request_value(*st.api, "DELETE", "/me/friends/" + api::encode_path_segment(user_id)));
}

Status friend_block(AppState& st, std::string user_id, bool block) {
    // Unblocking deletes the block by id in the path, while blocking posts the id in a JSON body.
    if (!block) return done(api::request_value(*st.api, "DELETE", "/me/blocks/" + api::encode_path_segment(user_id)));
    json::Value body = json::Value::object();
    body["user_id"] = std::move(user_id);
    return done(api::request_value(*st.api, "POST", "/me/blocks", std::move(body)));
}

Status presence_set(AppState& st, std::string status) {
    // Only the statuses a player picks; "in_game" and "offline" come from the launcher itself.
    auto own = api::types::read_status(status);
    // If read_status finds nothing, the empty optional equals neither value and so also ends as
    // "Unknown status".
    if (own != presence::PresenceStatus::away && own != presence::PresenceStatus::online)
        return fail(AppError::invalid("Unknown status"));
    // The dereference is sound because own passed the check above.
    presence::send_own_status(st, *own);
    return {};
}

}  // namespace qelm::commands::social
