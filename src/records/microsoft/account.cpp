/*
 * Gives accounts and cached tokens their JSON codecs, names the secret entries of an account, and
 * reads and writes accounts.json. Every reading goes through read_stored_accounts, capped at the
 * small-document size, which answers none when the file does not read as a list; load_accounts
 * turns that into an empty list. A change takes lock_accounts, reads, edits and calls
 * save_accounts, which moves an unreadable file aside, then writes the whole list atomically.
 */
#include "records/microsoft/account.hpp"

#include <system_error>

#include <fmt/format.h>

#include "records/fsutil/fsutil.hpp"

namespace qelm {

constexpr auto mc_account =
    json::describe<McAccount>({"McAccount"}, json::req("uuid", &McAccount::uuid), json::req("name", &McAccount::name),
                              json::opt("skin_url", &McAccount::skin_url), json::def("added_at", &McAccount::added_at),
                              json::def("needs_reauth", &McAccount::needs_reauth), json::def("mock", &McAccount::mock));
constinit const json::Codec<McAccount> McAccount::codec = json::codec<mc_account>;

constexpr auto mc_token = json::describe<McToken>({"McToken"}, json::req("access_token", &McToken::access_token),
                                                  json::req("expires_at", &McToken::expires_at));
constinit const json::Codec<McToken> McToken::codec = json::codec<mc_token>;

// The compact form, unlike the file save_accounts writes.
std::string McAccount::serialize() const { return json::write(codec.write(*this)); }

}  // namespace qelm

namespace qelm::microsoft {

std::string refresh_entry(std::string_view uuid) { return fmt::format("ms-refresh:{}", uuid); }
std::string token_entry(std::string_view uuid) { return fmt::format("mc-token:{}", uuid); }

namespace {

// The most accounts.json holds: its reader's cap, which its writer keeps to.
constexpr std::uint64_t max_accounts_bytes = fsutil::max_small_document_bytes;

}  // namespace

std::optional<std::vector<McAccount>> read_stored_accounts(const std::filesystem::path& path) {
    auto list = json::read_file<std::vector<McAccount>>(path, max_accounts_bytes);
    if (!list) return std::nullopt;
    return std::move(*list);
}

std::vector<McAccount> load_accounts(const std::filesystem::path& path) {
    // A missing and a damaged file answer alike; a change uses read_stored_accounts to tell them
    // apart.
    return read_stored_accounts(path).value_or(std::vector<McAccount>{});
}

Result<fsutil::FileLock> lock_accounts(const std::filesystem::path& path) {
    // The lock file sits in accounts.json's own folder; the message is what a caller gets when the
    // lock is not had in time.
    return fsutil::lock_document(path.parent_path() / accounts_lock_name,
                                 "Minecraft accounts are being changed - try again in a moment");
}

Status save_accounts(const std::filesystem::path& path, const std::vector<McAccount>& list,
                     const fsutil::FileLock* held) {
    // A file that does not read as a list (damaged, or written by something else) is kept
    // aside for the player instead of being replaced by what is in memory.
    TRY(fsutil::keep_aside_unreadable(path, [](const std::filesystem::path& p) {
        // Only a file that reads as a list stays in place to be written over.
        return read_stored_accounts(p).has_value();
    }));
    json::Value v = json::Value::array();
    for (const auto& a : list) v.push_back(json::to_value(a));
    // The held lock, when given, is checked before the rename; without one none is checked.
    return fsutil::write_json_atomic(path, std::move(v), max_accounts_bytes, held ? &held->hold() : nullptr);
}

}  // namespace qelm::microsoft
