#pragma once
// The one shared state of the launcher and the process-wide flags beside it. Every part
// that changes has its own lock, named next to it; nothing here is held across a call into
// the page.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/launch/running.hpp"
#include "records/microsoft/account.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"

namespace qelm::api {
class ApiClient;
}
namespace qelm::installer {
class BuildSource;
}
namespace qelm::launch {
class GameStarter;
}
namespace qelm::microsoft {
class IdentitySource;
}
namespace qelm::presence {
struct Link;
class FeedConnector;
}  // namespace qelm::presence
namespace qelm::updater {
class UpdateSource;
}

namespace qelm {

// A lock with one permit that any thread may give back, so its guard can travel with a
// long job (an install, a data-folder move) from thread to thread.
class PermitLock {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->sem_.release();
        }

    private:
        friend class PermitLock;
        explicit Guard(PermitLock* l) : lock_(l) {}
        PermitLock* lock_;
    };

    std::optional<Guard> try_lock() {
        if (!sem_.try_acquire()) return std::nullopt;
        return Guard(this);
    }
    Guard lock() {
        sem_.acquire();
        return Guard(this);
    }

private:
    std::binary_semaphore sem_{1};
};

// One install per data folder. A permit of this process and, beside it, an advisory lock on
// a file in the data root, so that another launcher process on the same data folder is
// refused too. The permit comes first: threads of one process never meet at the file.
// What holds it changes the data root, so once held the data root must still be the data
// folder (`datadir::check_data_root`): a data root that a move in another process has left is
// never made again to take the lock, and a lock file taken there is removed again before it
// is let go, so nothing is written in it.
class InstallLock {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        // The lock file's hold, which the install checks before what it installed lands.
        const fsutil::LockHold& hold() const { return file_; }

    private:
        friend class InstallLock;
        Guard(PermitLock::Guard permit, fsutil::LockHold file) : permit_(std::move(permit)), file_(std::move(file)) {}
        // Released in reverse order: the file lock first, then the permit.
        PermitLock::Guard permit_;
        fsutil::LockHold file_;
    };

    // None while another install holds it, in this process or another; `io` when the lock
    // file in the data root cannot be taken (see `fsutil::lock_file_until`: in a data folder
    // that can only be read, this process has it alone, so such a folder can still be moved
    // away); the error of `datadir::check_data_root` when the data root is no longer the data
    // folder.
    Result<std::optional<Guard>> try_lock(const DataPaths& paths);
    // Waits for both.
    Result<Guard> lock(const DataPaths& paths);

private:
    PermitLock permit_;
};

// The install cancel a command was taken with: a command body that may install names it as a
// parameter, and the dispatcher takes it from `AppState::install_cancel` as the command comes,
// so a game_cancel_install that comes after the command reaches its install, however long the
// command takes to get there, and one that came before it is forgotten.
struct InstallCancel {
    std::stop_token stop;
};

// The last own presence message; shared with the presence connection's task.
struct PresenceLast {
    std::mutex mutex;
    std::optional<std::string> message;
};

struct AppState : std::enable_shared_from_this<AppState> {
    AppConfig config;
    // The environment the configuration was read from. The few lookups made later (the
    // user's folders) go through it, never through the process environment directly.
    EnvLookup env = env::process();
    DataPaths paths;

    // Profile and game-folder lookup: its own copy of `paths`, reading the client's mock
    // mode.
    profiles::ProfileStore profiles;

    std::filesystem::path accounts_path;
    std::mutex accounts_mutex;  // guards `accounts`
    std::vector<McAccount> accounts;

    // The service client, shared by reference count with the tasks that use it. Never null
    // after setup. It owns the launcher's mock mode (`api->mock_mode()`), switched at run
    // time by set_mock_mode and read at the moment of use.
    std::shared_ptr<api::ApiClient> api;

    std::shared_ptr<PresenceLast> presence_last = std::make_shared<PresenceLast>();
    std::shared_ptr<std::atomic<bool>> presence_share_server = std::make_shared<std::atomic<bool>>(false);
    // The running presence connection (its outbox sender and task), or none.
    std::mutex presence_link_mutex;  // guards `presence_link`
    std::shared_ptr<presence::Link> presence_link;

    // Readers copy through lib::settings_snapshot; writers go through lib::update_settings, which
    // holds it only to swap in what it stored.
    mutable std::shared_mutex settings_mutex;  // guards `settings`
    LauncherSettings settings;

    // Every started game until its end was reported (instance id -> RunningGame, its own mutex).
    launch::RunningTable running;

    // One install at a time per data folder: installs try-lock it, the data-folder move
    // waits for it.
    InstallLock install_lock;
    // Taken by each command that may install as the dispatcher takes the command, before it
    // waits for anything (see `InstallCancel`); game_cancel_install stops what was taken since.
    runtime::RenewableStop install_cancel;

    // The stop of the most recent Microsoft sign-in, or no stop state. Only the sign-in
    // that filled the slot empties it.
    std::mutex sign_in_cancel_mutex;  // guards `sign_in_cancel`
    std::stop_source sign_in_cancel{std::nostopstate};

    // The window and the page, for events and window requests. Never null.
    std::shared_ptr<AppHandle> handle;
    // Makes the start-at-login entry follow the setting; empty where there is no desktop.
    std::function<void(bool wanted)> apply_autostart;

    std::filesystem::path settings_path() const { return paths.app_dir / "settings.json"; }
    // Best effort: a failure to deliver is not reported.
    void emit(std::string_view event, const json::Value& payload) const;
};

// The outside systems the launcher works with besides the Qelm service: the real ones, or
// the development-mode service's stand-ins, always all of one kind.
struct OutsideSystems {
    const launch::GameStarter& game;
    const presence::FeedConnector& presence_feed;
    const microsoft::IdentitySource& identity;
    const installer::BuildSource& builds;
    const updater::UpdateSource& updates;
};

// The set for a mode. Asked at the moment of use, so a mode switch counts from the next
// question on.
const OutsideSystems& outside_systems(bool mock);
// The set for the client's mode as it stands now.
const OutsideSystems& outside_systems(const AppState& st);

}  // namespace qelm

namespace qelm::lib {

// Process-wide flags, false at start.
inline std::atomic<bool> STARTED_MINIMIZED{false};
inline std::atomic<bool> PENDING_FRIENDS_NAV{false};
inline std::atomic<bool> DATA_DIR_MOVING{false};

// A copy taken under the read lock, which is released at once.
LauncherSettings settings_snapshot(const AppState& st);

// The running games, copied under the table's lock, in the table's own order. Every reader
// outside the table's writers sees the games through this.
std::vector<launch::RunningGameInfo> running_games_snapshot(const AppState& st);

// Every settings writer, in any process: under the settings file's lock (`lock_settings`), take
// the stored record (or, where none reads, the one in memory), change it, normalise and save it,
// and swap it in only when the save succeeded, so memory holds what was stored, changes of other
// processes included. Answers the record as saved, or the error of the lock or the save (memory
// and file unchanged).
Result<LauncherSettings> update_settings(AppState& st, const std::function<void(LauncherSettings&)>& change);

}  // namespace qelm::lib
