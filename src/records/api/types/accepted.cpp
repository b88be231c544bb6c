#include "records/api/types/accepted.hpp"

namespace qelm::api {

constexpr auto accepted = json::describe<Accepted>({"Accepted"}, json::req("status", &Accepted::status));

json::Decoded<Accepted> Accepted::from_json(const json::Value& v) { return accepted.read(v); }
json::Value Accepted::to_json() const { return accepted.write(*this); }

Result<Accepted> decode_accepted(const ApiResponse& response) { return decode_answer<Accepted>(response); }

}  // namespace qelm::api
