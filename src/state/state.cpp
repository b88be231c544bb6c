#include "state/state.hpp"

#include <sys/file.h>

#include <cerrno>

#include "platform/json.hpp"

namespace qelm {

namespace {

// The lock file, opened the one way (no link followed, nothing but a regular file; a folder in
// its place removed), and locked exclusively; `wait` blocks until the holder lets go. Answers
// none when it is held.
Result<std::optional<files::UniqueFd>> lock_file(const std::filesystem::path& data_root, bool wait) {
    const std::filesystem::path path = data_root / datadir::install_lock_file;
    TRY(files::claim_file(path));
    files::UniqueFd f = TRY(files::open_for_write(path, files::WriteMode::truncate));
    int r;
    do r = ::flock(f.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    if (r == 0) return std::optional<files::UniqueFd>(std::move(f));
    if (errno == EWOULDBLOCK) return std::nullopt;
    return fail(AppError::from_errno(errno, path.native()));
}

}  // namespace

Result<std::optional<InstallLock::Guard>> InstallLock::try_lock(const std::filesystem::path& data_root) {
    auto permit = permit_.try_lock();
    if (!permit) return std::nullopt;
    auto file = TRY(lock_file(data_root, false));
    if (!file) return std::nullopt;
    return Guard(std::move(*permit), std::move(*file));
}

InstallLock::Guard InstallLock::lock(const std::filesystem::path& data_root) {
    PermitLock::Guard permit = permit_.lock();
    auto file = lock_file(data_root, true);
    return Guard(std::move(permit), file && *file ? std::move(**file) : files::UniqueFd());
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
