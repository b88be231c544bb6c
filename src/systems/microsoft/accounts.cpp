#include "systems/microsoft/accounts.hpp"

#include <algorithm>
#include <functional>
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

namespace {

// Every change of the list, from any process, under the file's lock: from the stored list (where
// none reads, the one in memory), saved whole. Memory then holds the changed list, as stored, or
// as it would have been where the save failed (the next change reads the file again).
Status change_accounts(AppState& st, const std::function<void(std::vector<McAccount>&)>& change) {
    auto held = TRY(lock_accounts(st.accounts_path));
    std::vector<McAccount> list;
    if (auto stored = read_stored_accounts(st.accounts_path)) {
        list = std::move(*stored);
    } else {
        std::lock_guard lock(st.accounts_mutex);
        list = st.accounts;
    }
    change(list);
    Status saved = save_accounts(st.accounts_path, list, &held);
    // Under the file's lock still, so the changes of this process swap in the order they stored.
    std::lock_guard lock(st.accounts_mutex);
    st.accounts = std::move(list);
    return saved;
}

}  // namespace

Status upsert_account(AppState& st, const McAccount& account) {
    return change_accounts(st, [&](std::vector<McAccount>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const McAccount& a) { return a.uuid == account.uuid && a.mock == account.mock; });
        if (it == list.end()) {
            list.push_back(account);
            return;
        }
        it->name = account.name;
        it->skin_url = account.skin_url;
        it->needs_reauth = false;
    });
}

Status mark_needs_reauth(AppState& st, std::string_view uuid) {
    return change_accounts(st, [&](std::vector<McAccount>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const McAccount& a) { return a.uuid == uuid; });
        if (it != list.end()) it->needs_reauth = true;
    });
}

Status remove_account(AppState& st, bool mode, std::string_view uuid) {
    return change_accounts(st, [&](std::vector<McAccount>& list) {
        std::erase_if(list, [&](const McAccount& a) { return a.mock == mode && a.uuid == uuid; });
    });
}

Result<std::optional<McToken>> load_game_token(std::string_view entry) {
    auto stored = TRY(api::read_secret(entry));
    if (!stored) return std::nullopt;
    auto token = json::read_text<McToken>(*stored);
    if (!token) return std::nullopt;
    return std::move(*token);
}

}  // namespace qelm::microsoft
