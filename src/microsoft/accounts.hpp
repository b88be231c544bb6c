#pragma once
// The Minecraft accounts the player has added, as kept in accounts.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace qelm {

struct McAccount {
    std::string uuid;
    std::string name;
    std::optional<std::string> skin_url;
    std::uint64_t added_at = 0;
    bool needs_reauth = false;
    bool mock = false;

    static json::Decoded<McAccount> from_json(const json::Value& v);
    json::Value to_json() const;

    bool operator==(const McAccount&) const = default;
};

}  // namespace qelm

namespace qelm::microsoft {

// The list in file order; empty when the file is missing, unreadable or holds anything
// that is not a list of valid accounts. Never fails and never writes.
std::vector<McAccount> load_accounts(const std::filesystem::path& path);

}  // namespace qelm::microsoft
