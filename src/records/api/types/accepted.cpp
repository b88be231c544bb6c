/*
 * Reads the answer's one required key, "status", through the shared `decode_answer` path.
 */
#include "records/api/types/accepted.hpp"

namespace qelm::api {

constexpr auto accepted = json::describe<Accepted>({"Accepted"}, json::req("status", &Accepted::status));
constinit const json::Codec<Accepted> Accepted::codec = json::codec<accepted>;

Result<Accepted> decode_accepted(const ApiResponse& response) { return decode_answer<Accepted>(response); }

}  // namespace qelm::api
