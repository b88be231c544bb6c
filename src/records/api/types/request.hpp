#pragma once
// What one request to the Qelm service carries, what a successful answer holds, and how
// an answer is read as a record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace qelm::api {

// (name, value) pairs in order; answer header names are lower case.
using Headers = http::Headers;

// Nothing, one JSON document, or raw bytes.
struct RequestBody {
    std::variant<std::monostate, json::Value, std::string> content;

    static RequestBody None() { return {}; }
    static RequestBody Json(json::Value v) { return {std::move(v)}; }
    static RequestBody Bytes(std::string b) { return {std::move(b)}; }

    bool is_none() const { return std::holds_alternative<std::monostate>(content); }
    const json::Value* as_json() const { return std::get_if<json::Value>(&content); }
    const std::string* as_bytes() const { return std::get_if<std::string>(&content); }
};

struct ApiRequest {
    std::string method;  // "GET", "POST", "PUT", "DELETE" or "PATCH"
    std::string path;  // from "/", query included; user data in it already encoded
    Headers headers;  // extra headers; names are fixed lower-case texts
    std::optional<std::string> bearer;
    RequestBody body;
    // A longer answer body fails as an unexpected response.
    std::uint64_t max_body_bytes = http::default_max_body_bytes;
};

struct ApiResponse {
    std::uint16_t status = 0;  // always 200..=299
    Headers headers;  // only the headers whose values are text
    std::string body;
};

// The value of the first pair named `name` (ASCII case-insensitive), if any.
inline std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    return http::find_header(headers, name);
}

// A 2xx answer read as T: an empty body or status 204 is read from null; any other body
// must be exactly one JSON value; a failure is `internal` "malformed data: {}".
template <class T>
Result<T> decode_answer(const ApiResponse& response) {
    if (response.status == 204 || response.body.empty()) return json::read<T>(json::Value(nullptr));
    return json::read_text<T>(response.body);
}

}  // namespace qelm::api
