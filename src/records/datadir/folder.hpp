#pragma once
// What the settings page shows about the data folder, and the checks a proposed new data
// folder must pass before a move may start.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::datadir {

// The data root's entries that belong to a move, in this order; nothing else moves.
inline constexpr std::array<std::string_view, 4> data_root_entries = {"builds", "shared", "cache", "installed.json"};

// Written into a move's target before anything is copied and removed once the move has
// switched to it: a folder holding it is the leftover of an interrupted move.
inline constexpr std::string_view move_marker = ".qelm-move-incomplete";

// Whether a folder holds the marker and otherwise only what a move writes there (the
// data-root entries, the index's temporary files, the write probe, the install lock's file).
bool is_move_leftover(const fs::path& dir);

// Written into a move's old root, naming the new one, before the pointer is switched, and
// removed last by its clean-up: a folder holding it is what a finished move left behind,
// and the data-root entries in it count for nothing.
inline constexpr std::string_view cleanup_marker = ".qelm-move-cleanup";

// Written into the application folder before a move makes anything in its target, and removed
// once the move has switched or taken back what it made: a start that finds it takes back what a
// move killed before its switch made, whatever step it stopped at.
inline constexpr std::string_view move_note = ".qelm-move-target";

// "/a/b/" as "/a/b": the folder itself, whose parent is the folder above it.
fs::path without_trailing_separator(fs::path p);

// What a move's note says: its target and what the move makes on the way there, so that whoever
// takes the move back removes exactly that.
struct MoveNote {
    fs::path target;
    // How many folders, the target and those above it, the move makes: 0 where the target stands.
    unsigned made_folders = 0;
    // Whether the move makes the target's install lock file (none is there yet).
    bool makes_lock_file = false;
    // This move's own random mark, written into its marker too: a marker found in the target is
    // this move's only where it carries the same.
    std::string token;

    // The note's bytes: the fields joined by NUL, which no path holds. A note of the target
    // alone names nothing made.
    std::string text() const;
    static MoveNote from_text(std::string_view text);
    // What the move's marker in its target holds: the old root, then the token.
    std::string marker_text(const fs::path& old_root) const;
};

// Takes back what a move that never switched made in its target, while `lock` holds the target's
// install lock (empty where no lock file stood): where the move's own marker is, the copy (the
// data-root entries and the index's temporary files; the move checks none is there before it
// marks the target), then the marker; the write probe; the lock file, when the move made it and
// it is the one held; then the folders the move made, while they hold nothing else. Nothing
// else there is touched, a marker of another move beside the player's files neither.
void take_back_move(const MoveNote& note, const fsutil::LockHold& lock);

// A move holds the install lock of the root it moves and of its target for as long as it
// runs, so whatever finds its marks settles them only under those locks, taken without
// waiting. The hold of `root`'s lock, none while another holds it, or the error that keeps it
// from being taken. With `LockMakes::nothing` a lock file that is not there counts as free:
// whoever holds it made it first.
Result<std::optional<fsutil::LockHold>> hold_unless_busy(const fs::path& root, fsutil::LockMakes makes);

// Removes what a move copied into `dir` (everything in it but the move marker and the install
// lock's file, which its holder may still need), never through a link.
void clear_move_entries(const fs::path& dir);

// Whether a folder holds the clean-up marker (a regular file, never a link).
bool is_cleanup_leftover(const fs::path& dir);

// Removes what a move left in its old root: the data-root entries and a stale move marker,
// then the clean-up marker, then, unless `keep_folder` (the application folder, or a folder
// about to be used again), the install lock's file and the folder itself when that leaves it
// empty. The caller holds the old root's install lock. Failures are ignored.
void finish_cleanup(const fs::path& old_root, bool keep_folder);

// At start, before anything touches the folders, and only under the locks a live move holds
// (`hold_unless_busy`): where another process holds one, every mark stays as it is for a
// later start. A data root that still holds its move's marker was switched to while its old
// root's clean-up was cut short. The marker is dropped, and when the old root's clean-up
// marker names this root, that clean-up is finished. A clean-up marker in the data root
// itself is from a move that never switched: dropped too. A move note naming another folder
// is from a move killed before its switch: what the move made there is taken back
// (`take_back_move`), then the note is dropped.
void finish_interrupted_move(const fs::path& data_root, const fs::path& app_dir);
// The same while the caller holds the data root's install lock (a move about to write its own
// note): false where another process holds a lock that a mark needs, every mark left as found.
bool settle_moves(const fs::path& data_root, const fs::path& app_dir);

struct DataDirInfo {
    std::string path;
    std::string default_path;
    std::optional<std::uint64_t> free_bytes;
    bool moving = false;

    static const json::Writer<DataDirInfo> codec;
};

// The current data root, the application folder, free space and the move flag.
DataDirInfo data_dir_info(const DataPaths& paths, bool moving, const char* df = "df");

// The folder the trimmed text leads to (`files::leads_to`: the part that exists resolved as the
// system resolves it, the rest with "." and ".." folded) when it may become the data folder, else
// `invalid` with the first reason, in a fixed order of checks; every comparison is of the folders
// both paths lead to. A path the system would not walk is `cannot_write`. A move takes its target,
// note and pointer in this form.
Result<fs::path> validate_data_folder(const fs::path& data_root, std::string_view text, const EnvLookup& env);

// A target where no folder can be reached or written: refused before a move, or failed at its probe.
AppError cannot_write();

// The data-root entries that exist in a folder (links followed), in list order.
std::vector<std::string_view> existing_entries(const fs::path& dir);

}  // namespace qelm::datadir
