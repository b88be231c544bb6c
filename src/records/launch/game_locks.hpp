#pragma once
// What a running game holds, so that every process sees it run, a launcher that died too. Each
// game holds two locks shared, for as long as it lives: that of the data folder it runs from and
// that of its game folder. A real game's process inherits their descriptors, so they go only
// once it (and whatever it left running with them) has ended; the development-mode game holds
// them in this process until its end. A move of the data folder takes the first alone, a
// deletion of a game folder the second, both without waiting: while a game holds it they are
// refused, and while they hold it no game starts there. A launch takes its game folder's before
// the folder's mods lock and may wait for it; a deletion, which holds that mods lock then, never
// waits for it, so no two ever wait for each other.
//
// The lock files lie in the application folder, never in a game folder, which may be the
// player's own: a game folder's by the folder it leads to, however a profile spells it, so two
// profiles that share one share its lock.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::launch {

// In the application folder: the lock files of running games.
inline constexpr std::string_view game_locks_folder = "running";

// One of these locks, held. Its file is needed only while someone holds it: when the last
// holder lets go, the file goes, and with it the folder of them where that leaves it empty, so a
// change refused or done leaves nothing of its own behind; whoever waited takes a new one.
class GameLock {
public:
    GameLock() = default;
    explicit GameLock(fsutil::LockHold hold) : hold_(std::move(hold)) {}
    GameLock(GameLock&&) noexcept = default;
    GameLock& operator=(GameLock&& o) noexcept {
        if (this != &o) {
            release();
            hold_ = std::move(o.hold_);
        }
        return *this;
    }
    ~GameLock() { release(); }
    // The descriptor that holds it, -1 for none: a game's process is handed a copy.
    int fd() const { return hold_.fd(); }
    void release();

private:
    fsutil::LockHold hold_;
};

// The locks a game holds while it runs.
struct GameHolds {
    GameLock data_folder;
    GameLock game_folder;
};

// A launch's hold of the data folder, shared with every other game, taken before it looks for
// its build: none while a move holds it. Once had, the data root must still be the data folder
// (`datadir::check_data_root`): a game never starts from a folder a move has left.
Result<std::optional<GameLock>> hold_data_folder(const datadir::DataPaths& paths);
// A move's hold of the data folder, alone: none while a game of any process holds it,
// `datadir::move_under_way` while another move does.
Result<std::optional<GameLock>> take_data_folder_alone(const datadir::DataPaths& paths);

// A launch's hold of its game folder, shared, waiting at most `fsutil::lock_wait_limit` for a
// deletion that holds it: none when it still does then.
Result<std::optional<GameLock>> hold_game_folder(const std::filesystem::path& app_dir,
                                                 const std::filesystem::path& game_dir);
// A deletion's hold of a game folder, alone: none while a game of any process holds it.
Result<std::optional<GameLock>> take_game_folder_alone(const std::filesystem::path& app_dir,
                                                       const std::filesystem::path& game_dir);

}  // namespace qelm::launch
