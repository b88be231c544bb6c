#pragma once
// Moving the data root to another folder: copy its entries, rebase the installed-builds
// index, switch the pointer file, remove the old copies, then restart the launcher. Every
// step reports on "datadir://progress"; a failure leaves the old root in use and takes
// back what the move created in the new folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "records/launch/game_locks.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::datadir {

namespace fs = std::filesystem;

inline constexpr std::string_view progress_event = "datadir://progress";

struct DataDirProgress {
    std::string phase;  // checking, copying, switching, cleaning, done, failed
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;

    static const json::Writer<DataDirProgress> codec;
};

void emit_progress(AppHandle& handle, const DataDirProgress& p);

// The copying job's running count; "copying" goes out at most once per 150 ms.
struct MoveProgress {
    AppHandle& handle;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last_event = std::chrono::steady_clock::now();
};

// Total bytes of the regular files below a path; links and other kinds count 0.
Result<std::uint64_t> tree_size(const fs::path& path);

// Copies regular files and folders below `from` to `to`; links and other kinds are
// skipped. The destination folder itself must not exist yet.
Status copy_tree(MoveProgress& progress, const fs::path& from, const fs::path& to);

// Removes a folder with everything in it, or a file or link; failures are ignored.
void remove_entry(const fs::path& path);

// `path` rebased from `old_root` to `new_root` when it lies under it (whole components).
std::optional<fs::path> rebase(const fs::path& path, const fs::path& old_root, const fs::path& new_root);

// The whole file work of a move, on the calling thread. `df` names the free-space program.
Status move_blocking(AppHandle& handle, const fs::path& old_root, const fs::path& new_root,
                     const fs::path& pointer_file, const char* df = "df");

// The move after its start was accepted, holding `games` (the data folder's lock of running
// games, alone) to its end: waits for the install lock, runs the file work on the blocking
// pool, then reports "done", waits 1.2 s and calls `restart`; or clears the move flag, gives
// the locks back and reports "failed".
void move_task(std::shared_ptr<AppState> st, fs::path new_root, std::function<void()> restart,
               launch::GameLock games = {});

// Starts move_task on the worker pool with the launcher's restart.
void spawn_move(std::shared_ptr<AppState> st, fs::path new_root, launch::GameLock games);

}  // namespace qelm::datadir
