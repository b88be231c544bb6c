#pragma once
// Small shared file and time routines. Every JSON file of the launcher is written by
// write_json_atomic, which serialises the writers of one file, so a reader only ever sees the
// old or the new document.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json_fwd.hpp"

namespace qelm::fsutil {

enum class HashKind { Sha256, Sha1 };

struct ExpectedHash {
    HashKind kind;
    std::string hex;  // any letter case
};

std::uint64_t now_unix();
// Whole Unix seconds of a point in time; 0 for anything before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::string format_rfc3339(std::uint64_t unix_seconds);
std::uint16_t current_year();
// The UTC calendar year of a Unix-seconds time.
std::uint16_t year_of(std::uint64_t unix_seconds);

// Lowercase hexadecimal digest of a regular file (opened as `open_regular` does), read in 1 MiB
// pieces on the blocking pool.
Result<std::string> hash_file(const std::filesystem::path& path, HashKind kind);
// The same on the calling thread, for code that already runs on the blocking pool.
Result<std::string> hash_file_here(const std::filesystem::path& path, HashKind kind);
// A lowercase digest against an expected one in any letter case.
bool digest_matches(std::string_view actual, std::string_view expected_hex);
Result<bool> file_matches_hash(const std::filesystem::path& path, const ExpectedHash& expected);

// The whole-file reader and the full write live in platform; their names here are the ones
// the rest of the program knows them by.
using files::make_executable;
using files::max_document_bytes;
using files::max_small_document_bytes;
using files::open_for_write;
using files::open_regular;
using files::read_file;
using files::write_all;
using files::write_file;
using files::WriteMode;

// The text after the last "." of a file name; none when there is no "." or the only
// "." is the first character (".json" has no extension).
std::optional<std::string_view> file_extension(std::string_view file_name);
// Whether a path's file name has exactly this extension (byte for byte, case-sensitive).
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// The process-wide lock of one file (or folder) path. write_json_atomic takes it for its
// target; a caller that reads, changes and writes a file holds it across all three.
std::unique_lock<std::recursive_timed_mutex> lock_path(const std::filesystem::path& path);
// The same, waiting no later than `until`; the lock answered does not own it when that came first.
std::unique_lock<std::recursive_timed_mutex> lock_path_until(const std::filesystem::path& path,
                                                             std::chrono::steady_clock::time_point until);

// The longest a change waits for another (thread or process) to let go of what it changes.
inline constexpr std::chrono::seconds lock_wait_limit{10};

// A lock file's advisory lock, held while `fd` is open. Empty (no descriptor) where nothing
// can be made in the lock's folder: the process then has it alone, as nothing it guards can be
// written there either.
class LockHold {
public:
    LockHold() = default;
    LockHold(files::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // Whether others still meet this lock: the lock file's name still leads to the file locked.
    // A change the lock guards asks just before it lands; where the name was replaced meanwhile
    // (a link or another file renamed over it), others may hold a lock of their own, and the
    // change fails as `io` naming the lock file, never made unguarded.
    Status check() const;
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // Removes the lock file while this hold still finds it under its name, so never another's:
    // whoever waits for it then finds the name leading elsewhere and takes the lock again.
    // Nothing for an empty hold.
    void remove_file() const;

private:
    files::UniqueFd fd_;
    std::filesystem::path path_;
};

// What a take of a lock may make. A change makes the lock file, and the folders above it
// where the lock guards a folder of the launcher's (`folders`), or only the lock file, in a
// folder that must stand already (`file`): a folder another removes under that lock is never
// made again by one that waited for it. A reading makes nothing (`nothing`): it takes a lock
// only where the lock file already stands, and answers none where it does not.
enum class LockMakes : std::uint8_t { folders, file, nothing };

// How a take holds a lock, as SQLite's SHARED and EXCLUSIVE locks (flock's LOCK_SH beside
// LOCK_EX): a change holds it alone; readings share it, so a reading never waits for another
// reading nor takes one for a change, and a change waits until the readings are gone.
enum class LockMode : bool { alone, shared };

// The advisory lock of a lock file, taken the same way by every process (a qelm-cli runs
// beside the launcher), so nothing at the name can switch it off or split it:
// - whatever stands there and is not a regular file (a folder, a link, a pipe) is kept aside
//   ("<name>.bad-{unix}") and the lock file made in its place. That move is made only under a
//   brief lock of the folder itself, after a look again under it, so no process ever moves
//   aside a lock file that another has just made; a regular file at the name is never moved;
// - a lock file is opened as it stands, never replaced for a second link, as nothing is ever
//   written into it;
// - once locked, the name must still lead to the file locked, else it is taken again.
// Answers none while another process still holds it (or the folder, for a move) at `until`
// (it is asked for again every little while, as a waiting flock cannot be given a limit), and
// an empty hold only where nothing can be made. Every other failure is `io`, naming the lock
// file (or its folder, gone where it must stand). Each take first removes what writes killed
// before their end left in `guarded`, the folder the lock guards (see `remove_abandoned`); none
// where it is empty (a folder not ours). With `LockMakes::nothing` whatever is not a lock file
// at the name is left as it is, and the answer is none. `mode` as `LockMode` says; every
// descriptor's lock counts apart, those of this process too.
Result<std::optional<LockHold>> lock_file_until(const std::filesystem::path& lock_file,
                                                const std::filesystem::path& guarded,
                                                std::chrono::steady_clock::time_point until,
                                                LockMakes makes = LockMakes::folders,
                                                LockMode mode = LockMode::alone);

// The lock of files that other processes change too. Held alone (a change): this process's
// lock of the lock file's path, as `lock_path` takes it, and the lock file's own lock, as
// `lock_file_until` takes it. The thread that holds it so may take it again, either way (a
// change that loads what it changes, and the load saves): only its first take waits and only
// its last release lets the others go, and it is let go on the thread that took it. Shared (a
// reading): a descriptor of the take's own, whose lock counts beside this process's others as
// beside another process's, so readings of any threads hold it together and a change of this
// process waits for them as for any.
class FileLock {
public:
    FileLock(FileLock&& o) noexcept
        : slot_(std::exchange(o.slot_, nullptr)), outermost_(o.outermost_), own_(std::move(o.own_)) {}
    FileLock& operator=(FileLock&& o) noexcept {
        if (this != &o) {
            unlock();
            slot_ = std::exchange(o.slot_, nullptr);
            outermost_ = o.outermost_;
            own_ = std::move(o.own_);
        }
        return *this;
    }
    ~FileLock() { unlock(); }
    // Lets go before the holder's end.
    void unlock();
    // The lock file's hold, which a change it guards checks before it lands.
    const LockHold& hold() const;
    Status check() const { return hold().check(); }
    // Whether this take is the thread's first, the one that took the lock from the others.
    bool outermost() const { return outermost_; }

    // What the process keeps per lock file.
    struct Slot;

private:
    friend Result<std::optional<FileLock>> take_file_lock(const std::filesystem::path& lock_file,
                                                          const std::filesystem::path& guarded,
                                                          std::chrono::steady_clock::time_point until, LockMakes makes,
                                                          LockMode mode);
    FileLock(Slot* slot, bool outermost) : slot_(slot), outermost_(outermost) {}
    explicit FileLock(LockHold own) : slot_(nullptr), outermost_(true), own_(std::move(own)) {}
    Slot* slot_;
    bool outermost_;
    LockHold own_;  // a shared take's
};
// Waits for the lock no later than `until`; none when another still holds it then, an error
// when it cannot be taken at all. Alone, the threads of this process queue first, so the file
// lock is asked for once per process. `makes` as for `lock_file_until`; a take within the
// thread's own hold alone goes straight through, whatever it says and however it asks.
Result<std::optional<FileLock>> take_file_lock(const std::filesystem::path& lock_file,
                                               const std::filesystem::path& guarded,
                                               std::chrono::steady_clock::time_point until,
                                               LockMakes makes = LockMakes::folders,
                                               LockMode mode = LockMode::alone);

// The lock of one stored document that every process changes (the settings, the account list),
// in a lock file beside it: each change reads the document, changes it and stores it while it
// holds this, so no process's change undoes another's. Waits for it at most `lock_wait_limit`,
// then fails as `conflict` with `busy`, which names what is busy. Readings never take it: a save
// replaces the document whole, so they read it as it stands.
Result<FileLock> lock_document(const std::filesystem::path& lock_file, std::string_view busy);

// The name a writer gives the file it makes for itself beside others:
// "<stem>.<random>" + `ending`, the random part `random_bytes` bytes in lower-case hex. The
// writer makes it and a sweep reads it from the same shape, so a sweep takes exactly the
// names a writer makes and never one a player gave.
struct TaggedName {
    std::size_t random_bytes;
    std::string_view ending;

    // A fresh name for a stem that is not empty.
    std::string make(std::string_view stem) const;
    // The stem of a name of exactly this shape; none for any other name.
    std::optional<std::string_view> stem_of(std::string_view name) const;
};

// Removes from `folder` the files named as `abandoned` says whose writer is gone: a writer
// holds its file's own lock while it lives, and that lock goes with it, a killed one's too. A
// link at such a name goes as well; a folder or special file stays.
void remove_abandoned(const std::filesystem::path& folder, bool (*abandoned)(std::string_view name));
// The temporary files of `write_json_atomic`: "<target's stem>.<16 hex>.json.tmp".
inline constexpr TaggedName temporary_name{8, ".json.tmp"};
bool is_temporary_name(std::string_view name);

// What a write does with what stands at its target and is not a regular file (a folder, a
// link, a pipe). A stored document keeps it aside ("<name>.bad-{unix}", a folder whole), so
// nothing there stops its saves for good; a cache, only worth writing, leaves it, and a folder
// there is not written over.
enum class Stray : bool { keep_aside, leave };

// Writes pretty JSON to a temporary file of its own beside the target ("<stem>.<random>.json.tmp",
// created exclusively, never through a link, and locked while it is written), flushes it, then
// renames it over the target, what stands there and is no file dealt with as `stray` says. A
// failed write removes its temporary file; a killed one's is removed by the next take of the
// lock that guards its folder, or at the next start where no lock guards it. A file that a lock
// guards is written with that lock's hold, checked just before the rename.
// `max_bytes` is the cap its reader reads it with: a document its reader would not take back
// (longer, or past the reading's memory or nesting) is never stored, as it would count as
// damaged, be set aside and written again by every change. That is `invalid`, and nothing is
// written.
// The value is let go of once it is written out as text, before that text is read back.
Status write_json_atomic(const std::filesystem::path& target, json::Value value, std::uint64_t max_bytes,
                         const LockHold* guard = nullptr, Stray stray = Stray::keep_aside);
// The refusal of `write_json_atomic` for a document its reader would not take back.
AppError too_large_to_store(const std::filesystem::path& target);

// Whether move_aside also takes a folder standing where the file belongs. Most records leave
// one where it is; one whose reader can never get past it moves it too.
enum class Folders : bool { keep, move };

// Keeps a damaged file for the player: renames it to "<name>.bad-{unix}". Answers the new
// path, or none when there was nothing at `file` or it is a folder that `folders` keeps.
Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& file,
                                                        Folders folders = Folders::keep);
// Before a change writes a stored document: a file at `file` that `reads` does not take for the
// document (damaged, or written by something else) is kept aside, never written over; whatever
// else stands there, `write_json_atomic` keeps aside. A reading leaves it where it is, for the
// two to find.
Status keep_aside_unreadable(const std::filesystem::path& file, bool (*reads)(const std::filesystem::path&));

}  // namespace qelm::fsutil
