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
#include "records/fsutil/fsutil.hpp"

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

// Beside accounts.json: the file whose lock the account changes of every process share.
inline constexpr std::string_view accounts_lock_name = ".qelm-accounts.lock";
// Every change of accounts.json, in any process (a qelm-cli runs beside the launcher), reads
// the stored list, changes it and saves it while it holds this lock (`fsutil::lock_document`:
// at most ten seconds' wait, then `conflict`). A reading never takes it.
Result<fsutil::FileLock> lock_accounts(const std::filesystem::path& path);
// The stored list, for a change that holds the lock; none where the file is missing or does not
// read as a list of accounts.
std::optional<std::vector<McAccount>> read_stored_accounts(const std::filesystem::path& path);

// Writes the whole list, pretty-printed, through a temporary file and a rename. An earlier
// file that does not read as a list is first moved aside (same name plus ".bad-" and the
// Unix time), so a damaged file is never silently lost. A change passes the lock it holds,
// checked just before the rename.
Status save_accounts(const std::filesystem::path& path, const std::vector<McAccount>& list,
                     const fsutil::FileLock* held = nullptr);

}  // namespace qelm::microsoft
