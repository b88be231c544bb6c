/*
 * Thin command bodies over the mods module. Catalogue reads go through the service client in
 * st.api, while the installed list and every change work on st.profiles. mod_install and
 * mod_update share plan_and_install and differ only in the version they pass and in its last flag.
 */
#include "commands/mods.hpp"

#include "state/state.hpp"
#include "systems/api/mods.hpp"

namespace qelm::commands::mods {

namespace m = qelm::mods;

Result<m::ModPage> mods_search(AppState& st, m::ModQuery query) { return api::search_mods(*st.api, query); }

Result<m::ModDetail> mod_detail(AppState& st, std::string slug) { return api::get_mod(*st.api, slug); }

Result<std::vector<m::ModVersionWire>> mod_versions(AppState& st, std::string slug) {
    return api::get_mod_versions(*st.api, slug);
}

Result<json::Value> mods_installed(AppState& st, std::string profile_id) {
    // A reading: beside a change it answers at once, never waiting for it.
    return m::listing_value(TRY(m::list_installed(st.profiles, profile_id, m::LockWait::never)));
}

Result<std::vector<m::ModUpdate>> mods_updates(AppState& st, std::string profile_id) {
    return m::list_updates(st, profile_id);
}

Result<InstallOutcome> mod_install(AppHandle& handle, AppState& st, std::string profile_id, std::string slug,
                                   std::optional<std::string> version) {
    // The version is passed on as given, so nullopt and "" reach the planner differently, with the
    // last flag false.
    return m::plan_and_install(handle, st, profile_id, slug, version, false);
}

Result<InstallOutcome> mod_update(AppHandle& handle, AppState& st, std::string profile_id, std::string slug) {
    // No version is passed, so the planner picks one, with the last flag true.
    return m::plan_and_install(handle, st, profile_id, slug, std::nullopt, true);
}

Result<std::vector<std::string>> mod_remove(AppHandle& handle, AppState& st, std::string profile_id, std::string id,
                                            bool force) {
    // force is passed through unchanged; the answer is the list of strings remove_mod gives back.
    return m::remove_mod(handle, st.profiles, profile_id, id, force);
}

Result<InstalledMod> mod_import(AppHandle& handle, AppState& st, std::string profile_id, std::string path) {
    return m::import_package(handle, st.profiles, profile_id, path);
}

}  // namespace qelm::commands::mods
