/*
 * Builds the two answer failures declared in the header: any unexpected answer as an internal
 * error, and a reading failure sorted by whether it was too large.
 */
#include "records/api/types/request.hpp"

#include <fmt/format.h>

namespace qelm::api {

AppError unexpected_answer(std::string_view why) {
    return AppError::internal(fmt::format("unexpected response from server: {}", why));
}

AppError answer_reading_error(std::string_view reading_error) {
    if (json::too_large(reading_error)) return unexpected_answer(http::Error::too_large().message);
    return AppError::from_json(reading_error);
}

}  // namespace qelm::api
