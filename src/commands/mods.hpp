#pragma once
// The mod commands: the catalogue (search, detail, versions), the installed list and its
// updates, and the changes (install, update, remove, import), each a thin body over the
// mods module. Every successful change emits "mods://changed" with the profile id.
#include <optional>
#include <string>
#include <vector>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "workflows/mods/catalog.hpp"
#include "workflows/mods/manage.hpp"
#include "workflows/mods/planner.hpp"

namespace qelm::commands::mods {

using qelm::mods::InstalledMod;
using qelm::mods::InstallOutcome;

Result<qelm::mods::ModPage> mods_search(AppState& st, qelm::mods::ModQuery query);
Result<qelm::mods::ModDetail> mod_detail(AppState& st, std::string slug);
Result<std::vector<qelm::mods::ModVersionWire>> mod_versions(AppState& st, std::string slug);

// The installed mods; a package file that cannot be read is listed with "unreadable", the reason.
Result<json::Value> mods_installed(AppState& st, std::string profile_id);
Result<std::vector<qelm::mods::ModUpdate>> mods_updates(AppState& st, std::string profile_id);

// A missing and a null `version` both pick the newest fitting version; "" is an exact one.
Result<InstallOutcome> mod_install(AppHandle& handle, AppState& st, std::string profile_id, std::string slug,
                                   std::optional<std::string> version);
Result<InstallOutcome> mod_update(AppHandle& handle, AppState& st, std::string profile_id, std::string slug);
Result<std::vector<std::string>> mod_remove(AppHandle& handle, AppState& st, std::string profile_id, std::string id,
                                            bool force);
Result<InstalledMod> mod_import(AppHandle& handle, AppState& st, std::string profile_id, std::string path);

}  // namespace qelm::commands::mods
