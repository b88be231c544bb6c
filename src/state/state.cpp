#include "state/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_there(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The data root's lock file, as every process takes it; none while another holds it at `until`.
// A data root that is missing is made only where it is still the data folder (the player removed
// it): one that a move left stays gone.
Result<std::optional<fsutil::LockHold>> lock_file(const DataPaths& paths, Clock::time_point until) {
    const fs::path& root = paths.data_root;
    const fs::path file = root / datadir::install_lock_file;
    auto held = fsutil::lock_file_until(file, root, until, fsutil::LockMakes::file);
    if (held || is_there(root)) return held;
    TRY(datadir::check_data_root(paths));
    return fsutil::lock_file_until(file, root, until, fsutil::LockMakes::folders);
}

// Once held, the data root must still be the data folder. Where a move has left it, what this
// take left there goes before the lock is let go: the lock file, still ours, and the folder where
// that leaves it empty (the application folder stays), as the move's clean-up leaves it. A pointer
// that cannot be read leaves the folder as it is: it may be the data folder still.
Status check_still_data_root(const DataPaths& paths, const fsutil::LockHold& file) {
    auto premise = datadir::check_data_root(paths);
    if (premise || premise.error().kind() != AppError::Kind::conflict) return premise;
    file.remove_file();
    if (!datadir::same_folder(paths.data_root, paths.app_dir)) ::rmdir(paths.data_root.c_str());
    return premise;
}

}  // namespace

Result<std::optional<InstallLock::Guard>> InstallLock::try_lock(const DataPaths& paths) {
    auto permit = permit_.try_lock();
    if (!permit) return std::nullopt;
    auto file = TRY(lock_file(paths, Clock::now()));
    if (!file) return std::nullopt;
    TRY(check_still_data_root(paths, *file));
    return Guard(std::move(*permit), std::move(*file));
}

Result<InstallLock::Guard> InstallLock::lock(const DataPaths& paths) {
    PermitLock::Guard permit = permit_.lock();
    auto file = TRY(lock_file(paths, Clock::time_point::max()));
    TRY(check_still_data_root(paths, *file));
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
    const fs::path file = st.settings_path();
    // Taken before the record is read: another process may have stored a change since this one
    // last read the file. Readers of the copy in memory never wait for it.
    auto held = TRY(lock_settings(file));
    LauncherSettings next = read_stored_settings(file).value_or(settings_snapshot(st));
    change(next);
    next = normalize_settings(std::move(next));
    TRY(save_settings(file, next, &held));
    // Under the file's lock still, so the writers of this process swap in the order they stored.
    std::unique_lock lock(st.settings_mutex);
    st.settings = next;
    return next;
}

}  // namespace qelm::lib
