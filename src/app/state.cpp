/*
 * Forwards events to the state's handle, and reads or replaces the launcher settings under the
 * state's shared mutex.
 */
#include "app/state.hpp"

#include "platform/json.hpp"

namespace qelm {

void AppState::emit(std::string_view event, const json::Value& payload) const {
    if (handle) handle->emit(event, payload);
}

}  // namespace qelm

namespace qelm::lib {

LauncherSettings settings_snapshot(const AppState& st) {
    std::shared_lock lock(st.settings_mutex);
    return st.settings;
}

std::vector<launch::RunningGameInfo> running_games_snapshot(const AppState& st) { return launch::snapshot(st.running); }

Result<LauncherSettings> update_settings(AppState& st, const std::function<void(LauncherSettings&)>& change) {
    std::unique_lock lock(st.settings_mutex);
    LauncherSettings next = st.settings;
    change(next);
    next = normalize_settings(std::move(next));
    // Saved before it is stored, so a failed save leaves st.settings unchanged; the exclusive lock
    // serialises concurrent updates.
    TRY(save_settings(st.settings_path(), next));
    st.settings = next;
    return next;
}

}  // namespace qelm::lib
