#pragma once
// The profile commands: the page's road to listing, creating, changing, copying,
// deleting, selecting and opening game profiles.
#include <string>

#include "core/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::profiles {

Result<json::Written> profiles_list(AppState& st);
Result<json::Value> profile_create(AppState& st, qelm::profiles::ProfileInput input);
Result<json::Value> profile_update(AppState& st, std::string id, qelm::profiles::ProfileInput input);
Result<json::Value> profile_duplicate(AppState& st, std::string id);
Result<LauncherSettings> profile_delete(AppState& st, std::string id, bool delete_files);
Result<LauncherSettings> profile_select(AppState& st, std::string id);
Status profile_open_folder(AppHandle& handle, AppState& st, std::string id);

}  // namespace qelm::commands::profiles
