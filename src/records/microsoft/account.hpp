#pragma once
// The Minecraft accounts the player has added, as kept in accounts.json, and the names of
// the two secret entries of each real account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace qelm {

struct McAccount {
    std::string uuid;
    std::string name;
    std::optional<std::string> skin_url;
    std::uint64_t added_at = 0;
    bool needs_reauth = false;
    bool mock = false;

    static const json::Codec<McAccount> codec;
    // The compact record the page receives.
    std::string serialize() const;

    bool operator==(const McAccount&) const = default;
};

// A cached game token; stored as compact JSON in "mc-token:{uuid}".
struct McToken {
    std::string access_token;
    std::uint64_t expires_at = 0;

    static const json::Codec<McToken> codec;
    bool operator==(const McToken&) const = default;
};

}  // namespace qelm

namespace qelm::microsoft {

std::string refresh_entry(std::string_view uuid);  // "ms-refresh:{uuid}"
std::string token_entry(std::string_view uuid);  // "mc-token:{uuid}"

// The list in file order; empty when the file is missing, unreadable or holds anything
// that is not a list of valid accounts. Never fails and never writes.
std::vector<McAccount> load_accounts(const std::filesystem::path& path);

// Writes the whole list, pretty-printed, through a temporary file and a rename. An earlier
// file that does not read as a list is first moved aside (same name plus ".bad-" and the
// Unix time), so a damaged file is never silently lost.
Status save_accounts(const std::filesystem::path& path, const std::vector<McAccount>& list);

}  // namespace qelm::microsoft
