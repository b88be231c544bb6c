#pragma once
// Friends and presence commands.
#include <string>

#include "core/error.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::social {

// The player's own status: "online" or "away" only (`invalid` "Unknown status").
Status presence_set(AppState& st, std::string status);

}  // namespace qelm::commands::social
