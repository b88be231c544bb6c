#pragma once
// What the player types into the account forms, cleaned and checked one way for every
// command that takes it.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qelm::api {

// A code as the player typed it: white space trimmed at both ends, inner spaces removed;
// other white space inside stays.
std::string clean_code(std::string_view code);

// A confirming password must not be empty (it is never trimmed).
Status require_password(std::string_view password);

}  // namespace qelm::api
