#include "state/state.hpp"

#include <chrono>

#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm {

namespace {

// The data root's lock file, as every process takes it; none while another holds it at `until`.
Result<std::optional<fsutil::LockHold>> lock_file(const std::filesystem::path& data_root,
                                                  std::chrono::steady_clock::time_point until) {
    return fsutil::lock_file_until(data_root / datadir::install_lock_file, data_root, until);
}

}  // namespace

Result<std::optional<InstallLock::Guard>> InstallLock::try_lock(const std::filesystem::path& data_root) {
    auto permit = permit_.try_lock();
    if (!permit) return std::nullopt;
    auto file = TRY(lock_file(data_root, std::chrono::steady_clock::now()));
    if (!file) return std::nullopt;
    return Guard(std::move(*permit), std::move(*file));
}

Result<InstallLock::Guard> InstallLock::lock(const std::filesystem::path& data_root) {
    PermitLock::Guard permit = permit_.lock();
    auto file = TRY(lock_file(data_root, std::chrono::steady_clock::time_point::max()));
    return Guard(std::move(permit), std::move(*file));
}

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
    TRY(save_settings(st.settings_path(), next));
    st.settings = next;
    return next;
}

}  // namespace qelm::lib
