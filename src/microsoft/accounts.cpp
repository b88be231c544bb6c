/*
 * Reads and writes Minecraft accounts and their game tokens. JSON descriptors map McAccount and
 * McToken. The list file is read and saved whole, and secret-store entry names are built per uuid.
 * Changes to the shared AppState list happen under accounts_mutex, and each change saves the whole
 * list while the lock is still held, so file writes cannot interleave.
 */
#include "microsoft/accounts.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/secrets.hpp"
#include "app/state.hpp"
#include "fsutil/fsutil.hpp"

namespace qelm {

namespace {

// Only uuid and name are required; skin_url is optional, and the remaining three keys are read
// with def.
constexpr auto mc_account = json::describe<McAccount>(
    {"McAccount"}, json::req("uuid", &McAccount::uuid), json::req("name", &McAccount::name),
    json::opt("skin_url", &McAccount::skin_url), json::def("added_at", &McAccount::added_at),
    json::def("needs_reauth", &McAccount::needs_reauth), json::def("mock", &McAccount::mock));

constexpr auto mc_token = json::describe<McToken>({"McToken"}, json::req("access_token", &McToken::access_token),
                                                  json::req("expires_at", &McToken::expires_at));

}  // namespace

json::Decoded<McAccount> McAccount::from_json(const json::Value& v) { return mc_account.read(v); }
json::Value McAccount::to_json() const { return mc_account.write(*this); }
std::string McAccount::serialize() const { return json::write(to_json()); }

json::Decoded<McToken> McToken::from_json(const json::Value& v) { return mc_token.read(v); }
json::Value McToken::to_json() const { return mc_token.write(*this); }

}  // namespace qelm

namespace qelm::microsoft {

// For uuid "u1" these are "ms-refresh:u1" and "mc-token:u1".
std::string refresh_entry(std::string_view uuid) { return fmt::format("ms-refresh:{}", uuid); }
std::string token_entry(std::string_view uuid) { return fmt::format("mc-token:{}", uuid); }

namespace {

// Any failing step (read, parse, decode) gives nullopt, so a missing file and a damaged one look
// the same.
std::optional<std::vector<McAccount>> read_list(const std::filesystem::path& path) {
    auto text = fsutil::read_file(path);
    if (!text) return std::nullopt;
    auto v = json::parse_value(*text);
    if (!v) return std::nullopt;
    auto list = json::decode<std::vector<McAccount>>(*v);
    if (!list) return std::nullopt;
    return std::move(*list);
}

}  // namespace

std::vector<McAccount> load_accounts(const std::filesystem::path& path) {
    return read_list(path).value_or(std::vector<McAccount>{});
}

Status save_accounts(const std::filesystem::path& path, const std::vector<McAccount>& list) {
    // A file that does not read as a list (damaged, or written by something else) is kept
    // aside for the player instead of being replaced by what is in memory.
    std::error_code ec;
    // An error from exists counts as no file, so nothing is moved aside then.
    if (std::filesystem::exists(path, ec) && !read_list(path)) TRY(fsutil::move_aside(path));
    json::Value v = json::Value::array();
    for (const auto& a : list) v.push_back(a.to_json());
    return fsutil::write_json_atomic(path, v);
}

// Copies are taken under the lock, so callers get a snapshot that later changes do not touch.
std::vector<McAccount> accounts_for_mode(AppState& st, bool mode) {
    std::lock_guard lock(st.accounts_mutex);
    std::vector<McAccount> out;
    for (const auto& a : st.accounts)
        if (a.mock == mode) out.push_back(a);
    return out;
}

std::optional<McAccount> find_account(AppState& st, bool mode, std::string_view uuid) {
    std::lock_guard lock(st.accounts_mutex);
    for (const auto& a : st.accounts)
        if (a.mock == mode && a.uuid == uuid) return a;
    return std::nullopt;
}

// An account is matched by uuid and mock flag together. On a match only name and skin_url are
// taken from the argument, needs_reauth is cleared, and added_at is kept. If saving fails, the
// in-memory change stays.
Status upsert_account(AppState& st, const McAccount& account) {
    std::lock_guard lock(st.accounts_mutex);
    bool found = false;
    for (auto& a : st.accounts) {
        if (a.uuid == account.uuid && a.mock == account.mock) {
            a.name = account.name;
            a.skin_url = account.skin_url;
            a.needs_reauth = false;
            found = true;
            break;
        }
    }
    if (!found) st.accounts.push_back(account);
    return save_accounts(st.accounts_path, st.accounts);
}

// Matches by uuid alone, whatever the mode, and flags only the first match. The list is saved even
// when nothing matched.
Status mark_needs_reauth(AppState& st, std::string_view uuid) {
    std::lock_guard lock(st.accounts_mutex);
    for (auto& a : st.accounts) {
        if (a.uuid == uuid) {
            a.needs_reauth = true;
            break;
        }
    }
    return save_accounts(st.accounts_path, st.accounts);
}

Status remove_account(AppState& st, bool mode, std::string_view uuid) {
    std::lock_guard lock(st.accounts_mutex);
    // Removes every entry with this uuid in this mode; the list is saved even when none matched.
    std::erase_if(st.accounts, [&](const McAccount& a) { return a.mock == mode && a.uuid == uuid; });
    return save_accounts(st.accounts_path, st.accounts);
}

// A failing secret-store read is passed on as an error. An absent entry, or text that does not
// decode as a token, gives an empty optional instead.
Result<std::optional<McToken>> load_game_token(std::string_view entry) {
    auto stored = TRY(api::read_secret(entry));
    if (!stored) return std::nullopt;
    auto token = json::read_text<McToken>(*stored);
    if (!token) return std::nullopt;
    return std::move(*token);
}

}  // namespace qelm::microsoft
