#include "systems/microsoft/accounts.hpp"

#include <mutex>

#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/secrets.hpp"

namespace qelm::microsoft {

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

std::optional<McAccount> playing_account(AppState& st) {
    const bool mode = st.api->mock_mode();
    auto selected = lib::settings_snapshot(st).selected_account;
    std::lock_guard lock(st.accounts_mutex);
    const McAccount* first = nullptr;
    for (const auto& a : st.accounts) {
        if (a.mock != mode) continue;
        if (selected && a.uuid == *selected) return a;
        if (!first) first = &a;
    }
    if (!first) return std::nullopt;
    return *first;
}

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
    std::erase_if(st.accounts, [&](const McAccount& a) { return a.mock == mode && a.uuid == uuid; });
    return save_accounts(st.accounts_path, st.accounts);
}

Result<std::optional<McToken>> load_game_token(std::string_view entry) {
    auto stored = TRY(api::read_secret(entry));
    if (!stored) return std::nullopt;
    auto token = json::read_text<McToken>(*stored);
    if (!token) return std::nullopt;
    return std::move(*token);
}

}  // namespace qelm::microsoft
