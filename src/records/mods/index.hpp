#pragma once
// The per-profile mod index (".qelm-launcher.json" inside the mods folder), the rules for
// package file names in that folder, and the reconciliation of index and folder.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/package.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::mods {

inline constexpr std::string_view index_file_name = ".qelm-launcher.json";
// The file whose advisory lock the mod commands of every process on one folder share.
inline constexpr std::string_view lock_file_name = ".qelm-launcher.lock";
// The journal of a plan being put in place; it exists only while the plan's renames run.
inline constexpr std::string_view plan_file_name = ".qelm-launcher.plan.json";
// The longest a mod command waits for another to let go of the folder.
using fsutil::lock_wait_limit;

// What a package file was when the launcher read it, as git's index keeps each file's stat: a
// record stands for the file only while the file is still so, and is read again once it is not.
// A write changes the change time, which nothing can set back; the device is left out, as a
// folder mounted again may come back under another.
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileStat&) const = default;
    static const json::Codec<FileStat> codec;
};
// The stat of the file at `path` (never through a link); none but for a regular file.
std::optional<FileStat> stat_of(const std::filesystem::path& path);
// Whether a stat can stand for what the file holds: the file last changed before the present
// tick of the clock the system stamps files with, so any later change gives it a later change
// time. One changed within the tick (git's "racily clean") may change again unseen, and is read
// again next time.
bool settled(const FileStat& stat);

struct InstalledMod {
    std::string id;
    std::optional<std::string> slug;
    std::string name;
    std::string version;
    std::string file_name;
    std::string sha256;
    std::map<std::string, json::Value> depends;
    std::vector<std::string> provides;
    bool dependency = false;
    std::string source;  // "local" or "catalog"
    std::uint64_t installed_at = 0;
    // Why the package file cannot be read (a listing only; never stored in the index).
    std::optional<std::string> unreadable;
    // What its file was when it was read; stored in the index, never answered. None where the
    // file changed within the tick it was read in.
    std::optional<FileStat> stat;

    // The record as answered.
    static const json::Codec<InstalledMod> codec;
};

// A file of the folder found to be no package when it was read whole, as it was then: no reading
// reads it again while it stays so.
struct NotAPackage {
    std::string file_name;
    FileStat stat;

    static const json::Codec<NotAPackage> codec;
};

// The index as stored: the records (each with the stat of its file) and the files found to be no
// package. A reader without the stats or the second list (an older launcher) passes over them.
struct ModIndex {
    std::vector<InstalledMod> mods;
    std::vector<NotAPackage> not_packages;
};

// Why a package is no record of the index: the index would pass what its reader takes (its
// cap on the file, or its budget of memory), and a writer never stores what its reader refuses.
inline constexpr std::string_view too_large_to_keep = "mod package metadata is too large to keep in the mod index";

// The profile's mods folder, made when missing, as a change makes it: only while the profile is
// stored (see `profiles::make_game_folder`).
Result<std::filesystem::path> mods_dir(const profiles::ProfileStore& store, std::string_view profile_id);
// The profile's mods folder, named only, as a reading finds it.
Result<std::filesystem::path> mods_folder(const profiles::ProfileStore& store, std::string_view profile_id);
// The index's records; a missing or unreadable index reads as empty.
std::vector<InstalledMod> load_index(const std::filesystem::path& dir);
// The same with the files known to be no package.
ModIndex load_stored_index(const std::filesystem::path& dir);
class ModsDirLock;
// Writes the index into the folder of `held`, its lock checked just before the index is
// replaced; a listed package that cannot be read is no record and is left out. An index on disk
// that does not read is kept aside ("<name>.bad-{unix}") first, never written over. Records go
// in, in their order, while the index stays within what its reader takes; one past it is
// `invalid` `too_large_to_keep` and nothing is written. A file known to be no package is left
// out where it would not fit (it is only read again).
Status save_index(const ModsDirLock& held, const ModIndex& index);
// The bytes save_index writes for the index, byte for byte.
Result<std::string> index_text(const ModIndex& index);
// The records as a listing answers them: as stored, with "unreadable" and its reason on a
// package that cannot be read.
json::Value listing_value(const std::vector<InstalledMod>& mods);
InstalledMod make_installed_mod(const ModMetadata& meta, std::optional<std::string> slug, std::string file_name,
                                std::string sha256, bool dependency, std::string source);

// Serialises read-modify-write of one mods folder's index (two profiles may share one
// folder), between the threads of this process and, through the file lock of
// `lock_file_name`, with every other process. Hold it from load_index to save_index, never
// across a download; the thread that holds it may take it again.
// Taking it first finishes or undoes a plan that a failed or killed writer left half in
// place, then removes the part files that no living writer holds.
class ModsDirLock {
public:
    ModsDirLock(ModsDirLock&&) noexcept = default;
    ModsDirLock& operator=(ModsDirLock&&) noexcept = default;
    ~ModsDirLock();
    // Lets go before the holder's end.
    void unlock();
    const std::filesystem::path& dir() const { return dir_; }
    // The folder's lock file, which a change it guards checks before it lands.
    const fsutil::LockHold& hold() const { return lock_.hold(); }
    Status check() const { return lock_.check(); }

private:
    friend Result<std::optional<ModsDirLock>> take_lock(const std::filesystem::path& dir,
                                                        std::chrono::steady_clock::time_point until,
                                                        fsutil::LockMakes makes, fsutil::LockMode mode);
    ModsDirLock(std::filesystem::path dir, fsutil::FileLock lock);
    std::filesystem::path dir_;
    fsutil::FileLock lock_;
};
// Waits for the folder's lock at most `lock_wait_limit`, then fails as `conflict`; a lock that
// cannot be taken at all is `io` (see `fsutil::lock_file_until`), and so is a folder that is
// not there, which is never made here. A plan that cannot be settled is `io`. Taken after the
// profiles' lock, never before it (see `profiles::lock_profiles`).
Result<ModsDirLock> lock_mods_dir(const std::filesystem::path& dir);
// The same for a mod command on the mods folder of one profile: where the folder went with its
// profile while the command waited (a deletion, of any process), the profile's own answer,
// `not_found` "That profile no longer exists".
Result<ModsDirLock> lock_profile_mods(const profiles::ProfileStore& store, std::string_view profile_id,
                                      const std::filesystem::path& dir);

// A package being written into a mods folder: a part file of its own,
// "{name}.{12 hex}.part", made under the folder's lock and locked itself while its writer
// lives, so a mod command of any process removes it only once that writer is gone, a killed
// one too. Dropped before it is put in place, it is removed.
class PartFile {
public:
    // `name` is the package's file name; one that `check_package_file_name` refuses is refused.
    static Result<PartFile> create(const ModsDirLock& held, std::string_view name);
    PartFile(PartFile&& o) noexcept
        : dir_(std::move(o.dir_)),
          part_(std::exchange(o.part_, {})),
          name_(std::move(o.name_)),
          file_(std::move(o.file_)) {}
    PartFile& operator=(PartFile&&) noexcept;
    ~PartFile();

    // Open for writing, at its end.
    int fd() const { return file_.get(); }
    std::filesystem::path path() const { return dir_ / part_; }
    const std::string& name() const { return name_; }

private:
    friend Status put_in_place(const ModsDirLock&, std::span<PartFile>, ModIndex, const std::vector<std::string>&);
    PartFile(std::filesystem::path dir, std::string part, std::string name, files::UniqueFd file)
        : dir_(std::move(dir)), part_(std::move(part)), name_(std::move(name)), file_(std::move(file)) {}
    void drop();
    std::filesystem::path dir_;
    std::string part_;  // empty once put in place or dropped
    std::string name_;
    files::UniqueFd file_;
};

// Puts packages in place as one step with the index that names them: each part file is
// renamed over its name (whatever lay there, a link too, is replaced and never written
// through), then `index` is written, then the files in `replaced` that no part took are
// deleted. A failure before the index is written puts back what was there; a kill at any
// point leaves a journal naming the index the plan writes, by which the folder's next lock
// finishes the plan (when the index on disk is exactly that one) or undoes it (otherwise,
// leaving an index another hand wrote as it is), so no package of it is ever found without
// its record. Done, the index is written once more with what the packages' files now are, so no
// reading reads them again.
Status put_in_place(const ModsDirLock& held, std::span<PartFile> parts, ModIndex index,
                    const std::vector<std::string>& replaced);

// For tests only; the launcher never sets them. `put_in_place` calls it before its rename
// `step` (0, 1, ...), before writing the index (`step` = the number of parts) and once the
// index is written (one more). An error it answers before the index is written stands for
// that write failing; the last call's answer is ignored.
namespace test_seam {
inline std::function<Status(std::size_t step)> plan_step;
// Called by a mod command once it holds the folder's lock and has found its profile still there.
inline std::function<void()> holding_lock;
// The most that what the untracked packages were found to be may take in memory in a process.
inline std::atomic<std::size_t> examined_bound{4u << 20};
// How many times a package file of a mods folder was read by a listing, a count or a command:
// its metadata alone, and whole.
inline std::atomic<std::size_t> metadata_reads{0};
inline std::atomic<std::size_t> whole_reads{0};
// Called once a package file was read, before what it was found to be is kept.
inline std::function<void(const std::filesystem::path& package)> read_package_file;
}  // namespace test_seam

// How a listing takes the folder's lock: a mod command waits for it (within its limit); a
// reading (the installed list, a count, the updates list) never waits and writes no index. Had
// at once, it settles what a dead command left (a plan's journal, part files), then answers the
// folder as it stands; while another may hold the lock, the stored index as it is. Where there is
// nothing to settle it makes nothing, no lock file either.
enum class LockWait : bool { wait, never };

// A mods folder's index brought in step with what the folder holds.
struct InStep {
    // The stored records whose file stands as it was read, in the index's order, then a record
    // for each package found without one, in the folder's order; each file name once.
    ModIndex index;
    // The packages that cannot be read (over the package limit) or whose record would take the
    // index past what its reader takes: listed, never stored.
    std::vector<InstalledMod> unreadable;
    // Whether `index` differs from the stored one.
    bool changed = false;

    // All of them, sorted for display: by the name in lower case, stable.
    std::vector<InstalledMod> listing() &&;
};

// Where every mod command starts, under the folder's lock and before its own change: the index
// in step with the folder. A record whose file is gone is dropped; a record whose file is no
// longer what it was when read (see `FileStat`), or that has no stat (an older launcher's), is
// read again as a package without a record; and a package without a record is recorded by what
// it holds, whatever its name: under the record of a gone file with the same content where there
// is one (a package renamed by hand or only touched keeps its source and slug), else as a local
// package. A file that is no package is remembered as it is. Nothing is written: the command
// stores it with its change. A package already read in this process and unchanged since (the
// same device and stat) is not read again.
Result<InStep> in_step(const ModsDirLock& held);

// Answers the installed mods by name, the index in step with the folder: a mod command (`wait`)
// stores it so, a reading leaves the index as it is (a damaged one too) for the next change. A
// package missing from the index is read and hashed from its file; one over the package limit is
// answered with `unreadable` set, under its file name, and never stored. A profile without a
// mods folder has none, and gets none from this.
Result<std::vector<InstalledMod>> list_installed(const profiles::ProfileStore& store, std::string_view profile_id,
                                                 LockWait wait = LockWait::wait);
// How many mods a listing answers, as a reading: a package without a record is known by its
// metadata alone, never read whole.
Result<std::size_t> count_installed(const profiles::ProfileStore& store, std::string_view profile_id);

// What an import or an install of the mod `id` into its file `file_name` takes out of the index, so
// that the id stands in that one file: every record of the id, and a record of another id at that
// name, whose file the package takes.
struct Displaced {
    // Their files but `file_name`: they go once the index no longer names them.
    std::vector<std::string> replaced;
    // Whether every record of the id was a dependency only; none where the id had none.
    std::optional<bool> dependency;
};
Displaced take_place(ModIndex& index, std::string_view id, std::string_view file_name);

// Exactly the name of a part file as `PartFile` makes it, so the sweep of a mods folder takes
// nothing a player put there (a browser's "cool-1.0.qelmm.part" still downloading).
bool is_part_name(std::string_view name);

// Deletes a package file named by the index, only when the name is one plain segment; a
// failure is ignored (the next listing copes with what is left).
void remove_package_file(const std::filesystem::path& dir, std::string_view name);

// One plain path segment: not empty, not "." or "..", no "/" and no NUL. Every file name
// taken from the index is checked with it before it is joined to the mods folder.
bool is_plain_file_name(std::string_view name);

// A plain package file name: 6-200 bytes of [A-Za-z0-9+-._], ending ".qelmm", not
// starting with "."; otherwise `integrity` "unsafe package file name `{}`". The names the
// launcher itself gives package files.
Result<std::string> check_package_file_name(std::string_view name);

}  // namespace qelm::mods
