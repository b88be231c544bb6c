#pragma once
// The Minecraft account commands: list, add through Microsoft sign-in, cancel a pending
// sign-in, select, remove; and linking an account to the service account.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "records/settings/settings.hpp"
#include "systems/microsoft/accounts.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::minecraft {

Result<std::vector<McAccount>> mc_accounts(AppState& st);
Result<McAccount> mc_add_account(AppState& st);
Status mc_cancel_sign_in(AppState& st);
Result<LauncherSettings> mc_select_account(AppState& st, std::string uuid);
Result<LauncherSettings> mc_remove_account(AppState& st, std::string uuid);
Result<json::Value> mc_link(AppState& st, std::string uuid);
Result<json::Value> mc_unlink(AppState& st, std::string uuid);

}  // namespace qelm::commands::minecraft
