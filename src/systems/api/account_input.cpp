/*
 * Validates the confirming password and normalises codes the player types.
 */
#include "systems/api/account_input.hpp"

#include "platform/text.hpp"

namespace qelm::api {

Status require_password(std::string_view password) {
    if (password.empty()) return fail(AppError::invalid("Enter your password to confirm"));
    return {};
}

std::string clean_code(std::string_view code) {
    std::string out;
    // For example, " 12 34\t5 " trims to "12 34\t5" and leaves "1234\t5".
    for (char c : text::trim(code))
        if (c != ' ') out.push_back(c);
    return out;
}

}  // namespace qelm::api
