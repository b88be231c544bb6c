/*
 * Reads and writes the one-member Accepted answer, {"status": ...}; decode_accepted passes a
 * service response to decode_answer for this type.
 */
#include "api/types/accepted.hpp"

#include "api/session.hpp"

namespace qelm::api {

json::Decoded<Accepted> Accepted::from_json(const json::Value& v) {
    Accepted a;
    TRY(json::fields(v, {"Accepted"}, {json::req("status", a.status)}));
    return a;
}

json::Value Accepted::to_json() const {
    json::Value v = json::Value::object();
    v["status"] = status;
    return v;
}

Result<Accepted> decode_accepted(const ApiResponse& response) { return decode_answer<Accepted>(response); }

}  // namespace qelm::api
