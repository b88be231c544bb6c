#include "workflows/datadir/move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/lib/restart.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "records/builds/index.hpp"
#include "records/datadir/folder.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "state/state.hpp"

namespace qelm::datadir {
namespace {

constexpr std::uint64_t space_margin = 64ull << 20;
constexpr std::uint64_t mib = 1ull << 20;
constexpr auto event_interval = std::chrono::milliseconds(150);
constexpr auto restart_delay = std::chrono::milliseconds(1200);

void send(AppHandle& h, std::string_view phase, std::uint64_t done, std::uint64_t total,
          std::optional<std::string> error = std::nullopt) {
    emit_progress(h, DataDirProgress{std::string(phase), done, total, std::move(error)});
}

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The names in a folder, in the order the listing gives them.
Result<std::vector<std::string>> list_names(const fs::path& dir) {
    files::UniqueFd folder = TRY(files::open_folder(dir, files::Create::no));
    return files::list_folder(folder.get(), dir);
}

// Refused when something is already at `dest`, so that what a move takes back is only ever
// what it made.
Status absent(const fs::path& dest) {
    if (path_exists(dest)) return fail(AppError::from_errno(EEXIST, dest.native()));
    return {};
}

// A new destination for one entry, listed for the clean-up after a failure.
Status claim(const fs::path& dest, std::vector<fs::path>& created) {
    TRY(absent(dest));
    created.push_back(dest);
    return {};
}

Status rebase_index(const fs::path& old_root, const fs::path& new_root, std::vector<fs::path>& created) {
    fs::path dest = new_root / installer::installed_index_file;
    TRY(claim(dest, created));
    // One that is damaged stays in the old folder, kept aside, and the move goes on without it.
    auto index = TRY(installer::load_installed_index_for_change(old_root));
    auto move_path = [&](fs::path& p) {
        if (auto r = rebase(p, old_root, new_root)) p = std::move(*r);
    };
    for (auto& [key, build] : index.channels) {
        move_path(build.dir);
        move_path(build.resources_dir);
        if (build.java) move_path(*build.java);
        if (build.server_jar) move_path(*build.server_jar);
    }
    return installer::write_installed_index(dest, index);
}

}  // namespace

constexpr auto data_dir_progress =
    json::describe<DataDirProgress>({"DataDirProgress"}, json::req("phase", &DataDirProgress::phase),
                                    json::req("done_bytes", &DataDirProgress::done_bytes),
                                    json::req("total_bytes", &DataDirProgress::total_bytes),
                                    json::opt("error", &DataDirProgress::error));
constinit const json::Writer<DataDirProgress> DataDirProgress::codec = json::writer<data_dir_progress>;

void emit_progress(AppHandle& handle, const DataDirProgress& p) {
    try {
        handle.emit(progress_event, json::to_value(p));
    } catch (...) {
        // Best effort: the move goes on without a listener.
    }
}

Result<std::uint64_t> tree_size(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(AppError::from_errno(errno, path.native()));
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return std::uint64_t{0};
    std::uint64_t sum = 0;
    for (const auto& name : TRY(list_names(path))) sum += TRY(tree_size(path / name));
    return sum;
}

Status copy_tree(MoveProgress& progress, const fs::path& from, const fs::path& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(AppError::from_errno(errno, from.native()));
    if (S_ISREG(st.st_mode)) {
        TRY(fsutil::copy_file(from, to));
        progress.done += static_cast<std::uint64_t>(st.st_size);
        auto now = std::chrono::steady_clock::now();
        if (now - progress.last_event >= event_interval) {
            progress.last_event = now;
            send(progress.handle, "copying", progress.done, progress.total);
        }
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};  // links and special files stay behind
    // Made in its parent as reached beneath the target, never through a link planted there.
    files::Entry at = TRY(files::open_parent(to, files::Create::no));
    if (::mkdirat(at.at(), at.name.c_str(), 0777) != 0) return fail(AppError::from_errno(errno, to.native()));
    for (const auto& name : TRY(list_names(from))) TRY(copy_tree(progress, from / name, to / name));
    return {};
}

void remove_entry(const fs::path& path) { (void)fsutil::remove_tree(path); }

std::optional<fs::path> rebase(const fs::path& path, const fs::path& old_root, const fs::path& new_root) {
    fs::path p = without_trailing_separator(path), root = without_trailing_separator(old_root);
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    if (r != root.end()) return std::nullopt;
    fs::path out = new_root;
    for (; q != p.end(); ++q) out /= *q;
    return out;
}

namespace {

// How many folders, `dir` and those above it, do not exist yet.
unsigned missing_folders(const fs::path& dir) {
    unsigned n = 0;
    for (fs::path p = dir; p.has_relative_path() && !path_exists(p); p = p.parent_path()) ++n;
    return n;
}

// A marker, on disk before the step it guards.
Status write_marker(const fs::path& file, std::string_view text) {
    files::UniqueFd f = TRY(fsutil::open_for_write(file, fsutil::WriteMode::truncate));
    TRY(fsutil::write_all(f.get(), text, file));
    if (::fsync(f.get()) != 0) return fail(AppError::from_errno(errno, file.native()));
    return {};
}

}  // namespace

Status move_blocking(AppHandle& handle, const fs::path& old_root, const fs::path& new_root,
                     const fs::path& pointer_file, const char* df) {
    send(handle, "checking", 0, 0);
    // The note of a move killed earlier stays until a start can have every lock it needs; this
    // move's note would take its place, and what that move made would be known to no one.
    if (!settle_moves(old_root, pointer_file.parent_path()))
        return fail(move_under_way());
    std::vector<fs::path> created;
    bool marked = false;
    const fs::path note_file = pointer_file.parent_path() / move_note;
    const fs::path target_lock_file = new_root / install_lock_file;
    // Named before anything is made there, with what the move is about to make: a move killed at
    // any step is taken back by the next start, and a refused or failed one takes it back itself.
    const MoveNote note{.target = new_root,
                        .made_folders = missing_folders(without_trailing_separator(new_root)),
                        .makes_lock_file = !path_exists(target_lock_file),
                        .token = crypto::to_hex(crypto::random_bytes(8))};
    std::optional<fsutil::LockHold> target_held;
    Status moved = [&]() -> Status {
        TRY(write_marker(note_file, note.text()));
        if (!probe_writable(new_root)) return fail(cannot_write());
        // The data root to be: what the move writes there is reached beneath it, so a link
        // planted in it is replaced, never followed.
        files::add_own_root(new_root);
        // The target's own install lock, held until the end as the old root's is: a start or a
        // move of another process settles what it finds marked there only while that lock is
        // free, so no one takes back a target while it is copied into or switched to.
        target_held = TRY(hold_unless_busy(new_root, fsutil::LockMakes::file));
        if (!target_held)
            return fail(AppError::conflict("Another launcher is using that folder - pick another folder"));
        // What an interrupted move left: its marker is written again below.
        if (is_move_leftover(new_root)) clear_move_entries(new_root);
        else if (is_cleanup_leftover(new_root)) finish_cleanup(new_root, true);

        std::vector<std::string_view> entries = existing_entries(old_root);
        std::uint64_t total = 0;
        for (std::string_view e : entries) total += TRY(tree_size(old_root / e));

        if (auto free = free_space(new_root, df)) {
            std::uint64_t need = total > UINT64_MAX - space_margin ? UINT64_MAX : total + space_margin;
            if (*free < need)
                return fail(AppError::invalid(fmt::format("Not enough free space: need {} MB, {} MB available",
                                                          total / mib + (total % mib != 0), *free / mib)));
        }

        // Once marked, the data-root entries in the target are the move's: a take-back removes
        // them all, so none may be there before.
        for (std::string_view e : data_root_entries) TRY(absent(new_root / e));
        // Written before the copy, removed once the pointer names the new folder.
        TRY(write_marker(new_root / move_marker, note.marker_text(old_root)));
        marked = true;
        MoveProgress progress{.handle = handle, .done = 0, .total = total};
        for (std::string_view e : entries) {
            if (e == installer::installed_index_file) continue;
            TRY(claim(new_root / e, created));
            TRY(copy_tree(progress, old_root / e, new_root / e));
        }
        if (std::ranges::find(entries, installer::installed_index_file) != entries.end())
            TRY(rebase_index(old_root, new_root, created));

        send(handle, "switching", total, total);
        // The old root is marked before the switch, so that a clean-up cut short is found
        // and finished (at the next start or by a move back there); a root that cannot be
        // marked is still cleaned.
        const fs::path cleanup = old_root / cleanup_marker;
        const bool old_marked = write_marker(cleanup, new_root.native()).has_value();
        if (auto switched = write_location(pointer_file, new_root); !switched) {
            if (old_marked) ::unlink(cleanup.c_str());
            return switched;
        }
        marked = false;

        send(handle, "cleaning", total, total);
        finish_cleanup(old_root, old_root == pointer_file.parent_path());
        // Last: until here the new root names the old one for a start that must finish this.
        ::unlink((new_root / move_marker).c_str());
        ::unlink(note_file.c_str());
        return {};
    }();
    if (!moved) {
        // Exactly what this move made: the entries it copied, then its marker, so that the
        // take-back leaves alone an entry that appeared in the target during the copy.
        for (const auto& p : created) remove_entry(p);
        if (marked) ::unlink((new_root / move_marker).c_str());
        const fsutil::LockHold none;
        take_back_move(note, target_held ? *target_held : none);
        target_held.reset();
        ::unlink(note_file.c_str());
    }
    return moved;
}

void move_task(std::shared_ptr<AppState> st, fs::path new_root, std::function<void()> restart,
               launch::GameLock games) {
    // No install may write into the data root while it is copied.
    fs::path old_root = st->paths.data_root;
    // A lock file the move makes in the old root goes when it ends, however it ends: one that
    // failed leaves the data root as it found it, and one that switched leaves nothing of it in
    // the folder it left (the clean-up keeps the application folder, and so its lock file).
    const bool lock_file_stood = path_exists(old_root / install_lock_file);
    std::optional<InstallLock::Guard> install;
    AppHandle& handle = *st->handle;
    fs::path pointer = st->paths.app_dir / location_file;
    Status r = [&]() -> Status {
        install.emplace(TRY(st->install_lock.lock(st->paths)));
        // Checked again now that the move holds the lock, as the folder the path leads to now: a
        // link put in its place since it was checked must pass as any target does, and the
        // pointer names the folder it leads to, never the link.
        new_root = TRY(validate_data_folder(old_root, new_root.native(), st->env));
        return runtime::run_blocking([&]() -> Status { return move_blocking(handle, old_root, new_root, pointer); });
    }();
    if (install && !lock_file_stood) install->hold().remove_file();
    if (r) {
        send(handle, "done", 0, 0);
        std::this_thread::sleep_for(restart_delay);
        // The lock and the move flag stay taken: the process ends here.
        restart();
        return;
    }
    // Free first, then tell: a page that retries as soon as it hears "failed" must not be
    // refused as if the move were still under way.
    install.reset();
    games.release();
    lib::DATA_DIR_MOVING = false;
    send(handle, "failed", 0, 0, r.error().display());
}

void spawn_move(std::shared_ptr<AppState> st, fs::path new_root, launch::GameLock games) {
    auto held = std::make_shared<launch::GameLock>(std::move(games));
    runtime::spawn([st = std::move(st), new_root = std::move(new_root), held]() mutable {
        auto handle = st->handle;
        move_task(std::move(st), std::move(new_root), [handle] { lib::restart_app(*handle); }, std::move(*held));
    });
}

}  // namespace qelm::datadir
