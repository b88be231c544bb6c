#pragma once
// The Minecraft accounts of the shared state: the current mode's, the one played with, and
// their changes, each saved at once; and the stored game token of an account.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/microsoft/account.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::microsoft {

// Copies of the accounts of one mode, in list order.
std::vector<McAccount> accounts_for_mode(AppState& st, bool mode);
std::optional<McAccount> find_account(AppState& st, bool mode, std::string_view uuid);
// The account a game is played with: the selected one when it belongs to the current
// mode, else the mode's first; none without any.
std::optional<McAccount> playing_account(AppState& st);

// The changes below read, change and save the stored list under the file's lock
// (`lock_accounts`), which every process honours, and leave that list in memory.
//
// Updates the entry with the same uuid and mode (name, skin, flag cleared; place and
// added_at kept) or appends the account, and saves the list.
Status upsert_account(AppState& st, const McAccount& account);
// Flags the first entry with this uuid, whatever its mode, and saves the list.
Status mark_needs_reauth(AppState& st, std::string_view uuid);
// Removes the entries of one mode with this uuid and saves the list, always.
Status remove_account(AppState& st, bool mode, std::string_view uuid);

// The stored game token of an entry; a value that does not read counts as none.
Result<std::optional<McToken>> load_game_token(std::string_view entry);

}  // namespace qelm::microsoft
