/*
 * Runs the profile commands over st.profiles. Create, update and duplicate answer the stored
 * profile's view through to_view, built from what the store returned. Delete and select change the
 * launcher settings through lib::update_settings and answer the settings as saved. Delete and
 * select also guard their settings change: delete refuses a profile with a running game, and
 * select first checks that the profile loads.
 */
#include "commands/profiles.hpp"

#include <algorithm>

#include "platform/opener.hpp"
#include "records/profiles/store.hpp"
#include "state/state.hpp"
#include "workflows/profiles/manage.hpp"
#include "workflows/views/profile_view.hpp"

namespace qelm::commands::profiles {
namespace prof = qelm::profiles;

namespace {

bool profile_is_running(const AppState& st, std::string_view id) {
    // This checks a snapshot of the running games, so a game that starts after the snapshot is
    // taken is not seen.
    return std::ranges::any_of(lib::running_games_snapshot(st), [&](const auto& g) { return g.profile_id == id; });
}

}  // namespace

Result<json::Written> profiles_list(AppState& st) { return prof::list_views(st.profiles); }

Result<json::Value> profile_create(AppState& st, prof::ProfileInput input) {
    auto p = TRY(prof::create_profile(st.profiles, std::move(input)));
    return prof::to_view(st.profiles, p);
}

Result<json::Value> profile_update(AppState& st, std::string id, prof::ProfileInput input) {
    auto p = TRY(prof::update_profile(st.profiles, id, std::move(input)));
    return prof::to_view(st.profiles, p);
}

Result<json::Value> profile_duplicate(AppState& st, std::string id) {
    auto p = TRY(prof::duplicate_profile(st.profiles, id));
    return prof::to_view(st.profiles, p);
}

Result<LauncherSettings> profile_delete(AppState& st, std::string id, bool delete_files) {
    // A running profile is refused before anything is deleted.
    if (profile_is_running(st, id)) return fail(prof::game_running());
    TRY(prof::delete_profile(st.profiles, id, delete_files));
    // Saved even when the selection stays as it was.
    return lib::update_settings(st, [&](LauncherSettings& s) {
        // The selection is cleared only when it named the deleted profile.
        if (s.selected_profile == id) s.selected_profile.reset();
    });
}

Result<LauncherSettings> profile_select(AppState& st, std::string id) {
    // The profile is loaded only to prove that it exists. A failure stops the command before the
    // settings change.
    TRY(prof::load_profile(st.profiles, id));
    return lib::update_settings(st, [&](LauncherSettings& s) { s.selected_profile = id; });
}

Status profile_open_folder(AppHandle& handle, AppState& st, std::string id) {
    // The game folder is prepared by the store first, then handed to the system opener. The handle
    // is not used.
    auto dir = TRY(prof::prepare_game_folder(st.profiles, id));
    (void)handle;
    return opener::open(dir.native());
}

}  // namespace qelm::commands::profiles
