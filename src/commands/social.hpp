#pragma once
// The player's friends, requests and blocks at the service, and the own presence status. Nothing is kept here: the page
// reloads the list after a change, and what others do arrives on the presence connection.
#include <string>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/social.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::social {

// The answer of a friend request: the service's word and the name as sent.
struct RequestSent {
    std::string status;
    std::string display_name;

    static const json::Writer<RequestSent> codec;
};

// Both lists are asked for at once; the first failure answers without waiting for the other.
Result<api::types::FriendsList> friends_get(AppState& st);
// The name is trimmed and must follow the display-name rule before anything is sent.
Result<RequestSent> friend_request(AppState& st, std::string name);
Status friend_answer(AppState& st, std::string id, bool accept);
Status friend_cancel(AppState& st, std::string id);
Status friend_remove(AppState& st, std::string user_id);
Status friend_block(AppState& st, std::string user_id, bool block);
// The player's own status: "online" or "away" only (`invalid` "Unknown status").
Status presence_set(AppState& st, std::string status);

}  // namespace qelm::commands::social
