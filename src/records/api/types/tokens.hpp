#pragma once
// The service session as the launcher keeps it, and the token answer it is made from.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace qelm::api {

struct StoredSession {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds; 0 means no known expiry

    // The stored form: compact JSON, keys in the order above.
    std::string serialize() const;
    static const json::Reader<StoredSession> codec;

    bool operator==(const StoredSession&) const = default;
};

// The token members of the refresh and sign-in answers.
struct TokenResp {
    std::optional<std::string> session_id;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expires_in = 0;
    std::optional<std::string> csrf_token;

    static const json::Reader<TokenResp> codec;
};

}  // namespace qelm::api
