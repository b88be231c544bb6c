#include "records/launch/game_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace qelm::launch {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr std::string_view data_folder_lock = "data-folder.lock";

fs::path locks_folder(const fs::path& app_dir) { return app_dir / game_locks_folder; }

// Named by the folder the path leads to (two spellings of one folder are one lock), hashed so
// that any folder's name makes one plain file name.
fs::path game_folder_lock(const fs::path& app_dir, const fs::path& game_dir) {
    auto led = files::leads_to(game_dir);
    const fs::path folder = led ? *led : game_dir.lexically_normal();
    return locks_folder(app_dir) / (crypto::sha256_hex(folder.native()).substr(0, 32) + ".lock");
}

Result<std::optional<GameLock>> take(const fs::path& file, steady_clock::time_point until, fsutil::LockMode mode) {
    auto held = TRY(fsutil::lock_file_until(file, {}, until, fsutil::LockMakes::folders, mode));
    if (!held) return std::optional<GameLock>{};
    return std::optional{GameLock(std::move(*held))};
}

}  // namespace

void GameLock::release() {
    if (hold_.fd() < 0) return;
    const fs::path file = hold_.path();
    // A game's process, and whatever it left running, shares this descriptor's lock: turning it
    // into a lock alone would take theirs with it. Let go of ours, then the file goes only where
    // a descriptor of its own has it alone, so no one holds it any longer.
    hold_ = {};
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    fsutil::LockHold(std::move(fd), file).remove_file();
    ::rmdir(file.parent_path().c_str());  // only where that leaves it empty: one a launch fills meanwhile stays
}

Result<std::optional<GameLock>> hold_data_folder(const datadir::DataPaths& paths) {
    auto held = TRY(take(locks_folder(paths.app_dir) / data_folder_lock, steady_clock::now(), fsutil::LockMode::shared));
    if (held) TRY(datadir::check_data_root(paths));
    return held;
}

Result<std::optional<GameLock>> take_data_folder_alone(const datadir::DataPaths& paths) {
    const fs::path file = locks_folder(paths.app_dir) / data_folder_lock;
    auto alone = TRY(take(file, steady_clock::now(), fsutil::LockMode::alone));
    if (alone) return alone;
    // Games share it; another move holds it alone.
    if (!TRY(take(file, steady_clock::now(), fsutil::LockMode::shared))) return fail(datadir::move_under_way());
    return std::nullopt;
}

Result<std::optional<GameLock>> hold_game_folder(const fs::path& app_dir, const fs::path& game_dir) {
    return take(game_folder_lock(app_dir, game_dir), steady_clock::now() + fsutil::lock_wait_limit,
                fsutil::LockMode::shared);
}

Result<std::optional<GameLock>> take_game_folder_alone(const fs::path& app_dir, const fs::path& game_dir) {
    return take(game_folder_lock(app_dir, game_dir), steady_clock::now(), fsutil::LockMode::alone);
}

}  // namespace qelm::launch
