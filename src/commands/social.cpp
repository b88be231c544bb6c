#include "commands/social.hpp"

#include "app/state.hpp"
#include "presence/presence.hpp"

namespace qelm::commands::social {

Status presence_set(AppState& st, std::string status) {
    if (status != "away" && status != "online") return fail(AppError::invalid("Unknown status"));
    presence::send_own_status(st, status);
    return {};
}

}  // namespace qelm::commands::social
