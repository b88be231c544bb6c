#pragma once
// How a service answer outside 2xx becomes an AppError with the sentence the player sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/api/types/request.hpp"

namespace qelm::api {

// The service's problem document; every member is optional.
struct Problem {
    std::string type;
    std::string title;
    std::optional<std::uint16_t> status;
    std::optional<std::string> detail;
    std::string code;
    json::Value extras = json::Value::object();  // every other member, by name

    // Reads a body that is exactly one JSON object of this shape; anything else gives an
    // empty Problem.
    static Problem read(std::string_view body);
};

AppError map_problem(std::uint16_t status, const Headers& headers, std::string_view body, bool bearer);

std::string problem_message(std::string_view code, const std::optional<std::string>& detail, std::string_view title,
                            std::uint16_t status);

// The "title" of a problem document the client builds itself, by status.
std::string_view problem_title(std::uint16_t status);

}  // namespace qelm::api
