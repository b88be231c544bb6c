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

// An answer that could not be taken: `internal` "unexpected response from server: {}".
AppError unexpected_answer(std::string_view why);

// The failure of reading an answer from outside as a record: one too large to read (its tree
// would pass the JSON reader's budget) is refused as an answer past its byte cap is; any other
// is `internal` "malformed data: {}".
AppError answer_reading_error(std::string_view reading_error);

// An answer's body read as T, a failure as `answer_reading_error` gives it.
template <class T>
Result<T> read_answer(std::string_view body) {
    auto r = json::decode_text<T>(body);
    if (!r) return fail(answer_reading_error(r.error()));
    return std::move(*r);
}

// A 2xx answer read as T: an empty body or status 204 is read from null; any other body
// must be exactly one JSON value, read as `read_answer` does.
template <class T>
Result<T> decode_answer(const ApiResponse& response) {
    if (response.status == 204 || response.body.empty()) return json::read<T>(json::Value(nullptr));
    return read_answer<T>(response.body);
}

}  // namespace qelm::api
