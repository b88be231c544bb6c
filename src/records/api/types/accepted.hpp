#pragma once
// The small answer of the service's public account endpoints.
#include <string>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/request.hpp"

namespace qelm::api {

struct Accepted {
    std::string status;  // the service's word for what it did

    static const json::Codec<Accepted> codec;
};

// The answer read as `Accepted`; an empty or 204 answer is malformed.
Result<Accepted> decode_accepted(const ApiResponse& response);

}  // namespace qelm::api
