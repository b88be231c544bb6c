#include "records/mods/index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/plan_journal.hpp"
#include "records/profiles/store.hpp"

namespace qelm::mods {
namespace fs = std::filesystem;

namespace {

using json::def;
using json::opt;
using json::req;

// The most the index holds: its reader's cap (a record per package, each up to its metadata's
// size: the index is not a small document), which its writer keeps to.
constexpr std::uint64_t max_index_bytes = fsutil::max_document_bytes;

constexpr auto installed_mod_keys =
    json::members(req("id", &InstalledMod::id), opt("slug", &InstalledMod::slug), req("name", &InstalledMod::name),
                  req("version", &InstalledMod::version), req("file_name", &InstalledMod::file_name),
                  def("sha256", &InstalledMod::sha256), def("depends", &InstalledMod::depends),
                  def("provides", &InstalledMod::provides), def("dependency", &InstalledMod::dependency),
                  def("source", &InstalledMod::source), def("installed_at", &InstalledMod::installed_at));

// A record as the index stores it: as answered, then what its file was where that is known.
struct StoredMod : InstalledMod {
    static const json::Reader<StoredMod> codec;
};
constexpr auto stored_mod =
    json::describe<StoredMod>({"InstalledMod"}, installed_mod_keys, opt("stat", &InstalledMod::stat));
constinit const json::Reader<StoredMod> StoredMod::codec = json::reader<stored_mod>;

struct StoredIndex {
    std::vector<StoredMod> mods;
    std::vector<NotAPackage> not_packages;
};
constexpr auto stored_index = json::describe<StoredIndex>({"ModIndex"}, def("mods", &StoredIndex::mods),
                                                          def("not_packages", &StoredIndex::not_packages));

constexpr auto file_stat =
    json::describe<FileStat>({"FileStat"}, req("size", &FileStat::size), req("mtime_ns", &FileStat::mtime_ns),
                             req("ctime_ns", &FileStat::ctime_ns), req("inode", &FileStat::inode));
constexpr auto not_a_package = json::describe<NotAPackage>({"NotAPackage"}, req("file_name", &NotAPackage::file_name),
                                                           req("stat", &NotAPackage::stat));

constexpr std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<FileStat> stat_from(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return FileStat{static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                    static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

constexpr auto installed_mod = json::describe<InstalledMod>({"InstalledMod"}, installed_mod_keys);
constinit const json::Codec<InstalledMod> InstalledMod::codec = json::codec<installed_mod>;
constinit const json::Codec<FileStat> FileStat::codec = json::codec<file_stat>;
constinit const json::Codec<NotAPackage> NotAPackage::codec = json::codec<not_a_package>;

std::optional<FileStat> stat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stat_from(st);
}

bool settled(const FileStat& stat) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return stat.ctime_ns < nanoseconds(now);
}

Result<fs::path> mods_dir(const profiles::ProfileStore& store, std::string_view profile_id) {
    auto profile = TRY(profiles::load_profile(store, profile_id));
    return profiles::make_game_folder(store, profile, "mods");
}

Result<fs::path> mods_folder(const profiles::ProfileStore& store, std::string_view profile_id) {
    auto profile = TRY(profiles::load_profile(store, profile_id));
    const fs::path game = profiles::instance_dir(store, profile);
    // Not in its place: a deletion killed before its end may have set it aside.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(game, ec))) profiles::settle_set_aside(store);
    return game / "mods";
}

namespace {

Result<StoredIndex> read_index(const fs::path& file) {
    return json::read_file(file, max_index_bytes, [](const json::Value& v) { return stored_index.read(v); });
}

json::Value stored_value(const InstalledMod& m) {
    json::Value v = json::to_value(m);
    if (m.stat) v["stat"] = json::to_value(*m.stat);
    return v;
}

// What the index takes of what its reader takes, as its entries go in one by one (bounds, see
// `json::footprint`): an entry that would take it past goes in no index.
class Room {
public:
    // Whether an entry of one of the index's lists still fits beside what went in; it takes its
    // room when it does.
    bool take(const json::Value& entry) {
        json::Footprint f = json::footprint(entry, 2);
        f.text += 6;  // its line's indent and the separator after it
        f.tree += 3 * sizeof(json::Value);  // its place in the list, held twice over as the list grows
        json::Footprint next = used_;
        next += f;
        if (next.text > max_index_bytes || next.tree > json::max_tree_bytes || next.nesting + 2 > json::max_nesting)
            return false;
        used_ = next;
        return true;
    }

private:
    // The document around the two lists, generously.
    json::Footprint used_{.text = 1 << 10, .tree = 64 << 10};
};

// The entries of the index as stored, each handed to `keep` with the list it goes in: its
// records in their order while they fit, and failing where one does not; the files known to be no
// package where they fit.
template <class Keep>
Status each_entry(const ModIndex& index, Keep&& keep) {
    Room room;
    for (const InstalledMod& m : index.mods) {
        if (m.unreadable) continue;
        json::Value v = stored_value(m);
        if (!room.take(v)) return fail(AppError::invalid(std::string(too_large_to_keep)));
        keep("mods", std::move(v));
    }
    for (const NotAPackage& f : index.not_packages)
        if (json::Value v = json::to_value(f); room.take(v)) keep("not_packages", std::move(v));
    return {};
}

// The index as stored; none when a record does not fit.
Result<json::Value> index_document(const ModIndex& index) {
    json::Value out = json::Value::object();
    out["mods"] = json::Value::array();
    TRY(each_entry(index, [&](const char* list, json::Value v) { out[list].push_back(std::move(v)); }));
    return out;
}

}  // namespace

ModIndex load_stored_index(const fs::path& dir) {
    auto stored = read_index(dir / index_file_name);
    if (!stored) return {};
    ModIndex out;
    out.mods.reserve(stored->mods.size());
    for (StoredMod& m : stored->mods) out.mods.push_back(std::move(static_cast<InstalledMod&>(m)));
    out.not_packages = std::move(stored->not_packages);
    return out;
}

std::vector<InstalledMod> load_index(const fs::path& dir) { return load_stored_index(dir).mods; }

Status save_index(const ModsDirLock& held, const ModIndex& index) {
    const fs::path file = held.dir() / index_file_name;
    // Refused before anything is written; the document is made only once what stands there was
    // read, so that the two are never held at once.
    TRY(each_entry(index, [](const char*, json::Value) {}));
    // One that does not read (read as empty meanwhile) is kept for the player, never written
    // over; whatever else stands at the name goes aside too, or no index could be written.
    TRY(fsutil::keep_aside_unreadable(file, [](const fs::path& p) { return read_index(p).has_value(); }));
    return fsutil::write_json_atomic(file, TRY(index_document(index)), max_index_bytes, &held.hold());
}

Result<std::string> index_text(const ModIndex& index) { return json::write_pretty(TRY(index_document(index))); }

json::Value listing_value(const std::vector<InstalledMod>& mods) {
    json::Value out = json::Value::array();
    for (const auto& m : mods) {
        json::Value v = json::to_value(m);
        if (m.unreadable) v["unreadable"] = *m.unreadable;
        out.push_back(std::move(v));
    }
    return out;
}

InstalledMod make_installed_mod(const ModMetadata& meta, std::optional<std::string> slug, std::string file_name,
                                std::string sha256, bool dependency, std::string source) {
    InstalledMod m;
    m.id = meta.id;
    m.slug = std::move(slug);
    m.name = meta.name.value_or(meta.id);
    m.version = meta.version;
    m.file_name = std::move(file_name);
    m.sha256 = std::move(sha256);
    m.depends = meta.depends;
    m.provides = meta.provides;
    m.dependency = dependency;
    m.source = std::move(source);
    m.installed_at = fsutil::now_unix();
    return m;
}

namespace {

// A package file in the folder that cannot be read, listed under its file name.
InstalledMod unreadable_package(const std::string& file_name, std::string reason) {
    InstalledMod m;
    m.id = file_name;
    m.name = file_name;
    m.file_name = file_name;
    m.source = "local";
    m.unreadable = std::move(reason);
    return m;
}

// What a failed or killed writer left, put right before anything reads the folder.
Status tidy(const fs::path& dir) {
    TRY(settle_plan(dir));
    fsutil::remove_abandoned(dir, is_part_name);  // part files whose writer is gone
    return {};
}

// Whether the folder holds what a mod command leaves while it runs, and a dead one for the next
// to settle: a plan's journal or a part file.
bool left_by_a_command(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / plan_file_name, ec))) return true;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_part_name(it->path().filename().native())) return true;
    return false;
}

AppError folder_busy() { return AppError::conflict("Mods of this profile are being changed - try again in a moment"); }

}  // namespace

ModsDirLock::ModsDirLock(fs::path dir, fsutil::FileLock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}

ModsDirLock::~ModsDirLock() { unlock(); }

void ModsDirLock::unlock() { lock_.unlock(); }

// The folder's lock, or none when another holds it until `until`. The folder itself is never
// made here: one that a deletion removed while this waited stays gone.
Result<std::optional<ModsDirLock>> take_lock(const fs::path& dir, std::chrono::steady_clock::time_point until,
                                             fsutil::LockMakes makes, fsutil::LockMode mode) {
    auto held = TRY(fsutil::take_file_lock(dir / lock_file_name, dir, until, makes, mode));
    if (!held) return std::optional<ModsDirLock>{};
    return std::optional{ModsDirLock(dir, std::move(*held))};
}

Result<ModsDirLock> lock_mods_dir(const fs::path& dir) {
    auto held = TRY(take_lock(dir, std::chrono::steady_clock::now() + lock_wait_limit, fsutil::LockMakes::file,
                              fsutil::LockMode::alone));
    if (!held) return fail(folder_busy());
    TRY(tidy(dir));
    return std::move(*held);
}

Result<ModsDirLock> lock_profile_mods(const profiles::ProfileStore& store, std::string_view profile_id,
                                      const fs::path& dir) {
    auto held = lock_mods_dir(dir);
    // Looked up again once the lock is had (or could not be): a deletion of any process may have
    // removed the profile meanwhile, keeping its folder or not, and a deletion takes this lock
    // before it removes a profile whose mods folder stands, so the answer holds until the lock goes.
    auto profile = profiles::load_profile(store, profile_id);
    if (!profile && profile.error().kind() == AppError::Kind::not_found) return fail(profile.error());
    if (held && profile && profiles::instance_dir(store, *profile) / "mods" != dir)
        return fail(AppError::not_found("That profile no longer exists"));
    if (held && test_seam::holding_lock) test_seam::holding_lock();
    return held;
}

namespace {

// A package's part file: "<package file name>.<12 hex>.part".
constexpr fsutil::TaggedName part_name{6, ".part"};

}  // namespace

Result<PartFile> PartFile::create(const ModsDirLock& held, std::string_view name) {
    // Only a package's own name, so every part file is one that a sweep takes once its writer is gone.
    std::string part = part_name.make(TRY(check_package_file_name(name)));
    files::UniqueFd file = TRY(files::open_for_write(held.dir() / part, files::WriteMode::truncate));
    // Made under the folder's lock, so no clean-up sees it before it is locked here.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        (void)files::remove_tree(held.dir() / part);
        return fail(AppError::from_errno(e, (held.dir() / part).native()));
    }
    return PartFile(held.dir(), std::move(part), std::string(name), std::move(file));
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
    if (this != &o) {
        drop();
        dir_ = std::move(o.dir_);
        part_ = std::exchange(o.part_, {});
        name_ = std::move(o.name_);
        file_ = std::move(o.file_);
    }
    return *this;
}

PartFile::~PartFile() { drop(); }

void PartFile::drop() {
    if (!part_.empty()) (void)files::remove_tree(dir_ / std::exchange(part_, {}));
    file_.reset();
}

namespace {

// Records whose name is not one plain path segment are dropped: a name from the index is never
// joined to the folder, nor answered, unchecked.
void drop_unsafe_names(std::vector<InstalledMod>& mods) {
    std::erase_if(mods, [](const InstalledMod& m) { return !is_plain_file_name(m.file_name); });
}

// Sorted for display: by the name in lower case, stable.
std::vector<InstalledMod> for_display(std::vector<InstalledMod> mods) {
    std::vector<std::pair<std::string, InstalledMod>> keyed;
    keyed.reserve(mods.size());
    for (auto& m : mods) {
        std::string key = text::to_lower(m.name);
        keyed.emplace_back(std::move(key), std::move(m));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InstalledMod> out;
    out.reserve(keyed.size());
    for (auto& [k, m] : keyed) out.push_back(std::move(m));
    return out;
}

// How far an untracked package is read: its metadata alone (a count), or whole (a listing, a
// mod command), hashed and every entry verified.
enum class Depth : bool { metadata, whole };

// What an untracked package file was found to be, at the depth it was read to.
struct Examined {
    enum class What { package, not_a_package, too_large } what = What::not_a_package;
    Depth depth = Depth::metadata;
    // A package's record, but for its file name and time; its digest only once read whole.
    InstalledMod record;
    std::string reason;  // why a file too large is no package

    std::size_t bytes() const {
        std::size_t n = sizeof(*this) + record.id.size() + record.name.size() + record.version.size() +
                        record.sha256.size() + reason.size();
        for (const auto& [name, requirement] : record.depends) n += name.size() + json::write(requirement).size();
        for (const auto& name : record.provides) n += name.size() + sizeof(name);
        return n;
    }
};

// A file as this process sees it: its device, and its stat. Within one process a device stays
// what it is.
struct Seen {
    dev_t device = 0;
    FileStat stat;

    bool operator==(const Seen&) const = default;
    static std::optional<Seen> of(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return from(st);
    }
    // The regular file at `path` itself, never what a link there leads to.
    static std::optional<Seen> at(const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return from(st);
    }

private:
    static std::optional<Seen> from(const struct stat& st) {
        auto s = stat_from(st);
        if (!s) return std::nullopt;
        return Seen{st.st_dev, *s};
    }
};

struct SeenHash {
    std::size_t operator()(const Seen& f) const {
        std::size_t h = std::hash<std::uint64_t>{}(f.stat.inode);
        for (std::uint64_t v :
             {static_cast<std::uint64_t>(f.device), f.stat.size, static_cast<std::uint64_t>(f.stat.mtime_ns),
              static_cast<std::uint64_t>(f.stat.ctime_ns)})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(v);
        return h;
    }
};

// What the untracked packages of every mods folder were found to be in this process, so a
// listing that the window asks for again and again reads an unchanged file once. Bounded: the
// oldest go first.
class Examinations {
public:
    std::optional<Examined> find(const Seen& id, Depth depth) {
        std::lock_guard lock(mutex_);
        trim();
        auto it = found_.find(id);
        if (it == found_.end() || it->second.depth < depth) return std::nullopt;
        return it->second;
    }
    void keep(const Seen& id, const Examined& e) {
        std::lock_guard lock(mutex_);
        auto [it, added] = found_.try_emplace(id, e);
        if (added) {
            order_.push_back(id);
        } else {
            bytes_ -= it->second.bytes();
            it->second = e;
        }
        bytes_ += e.bytes();
        trim();
    }

private:
    // The oldest go while the rest would pass the bound.
    void trim() {
        while (bytes_ > test_seam::examined_bound.load() && !order_.empty()) {
            auto oldest = found_.find(order_.front());
            bytes_ -= oldest->second.bytes();
            found_.erase(oldest);
            order_.pop_front();
        }
    }

    std::mutex mutex_;
    std::unordered_map<Seen, Examined, SeenHash> found_;  // guarded by mutex_
    std::deque<Seen> order_;  // guarded by mutex_, oldest first
    std::size_t bytes_ = 0;  // guarded by mutex_
};

Examinations& examinations() {
    static Examinations all;
    return all;
}

// Reads the untracked package file at `path`, `seen` as it stands, to `depth`: its metadata alone,
// or whole (hashed and every entry verified). None where the file cannot be read now. `stat` is
// what the file was while it was read, where that can stand for it (see `settled`).
struct Found {
    Examined examined;
    std::optional<FileStat> stat;
};
std::optional<Found> examine(const Seen& seen, const fs::path& path, Depth depth) {
    // A file found before and unchanged since is known by its stat, never opened again.
    if (auto known = examinations().find(seen, depth)) return Found{std::move(*known), seen.stat};
    auto opened = files::open_regular(path);
    if (!opened) return std::nullopt;
    files::UniqueFd file = std::move(*opened);
    const auto id = Seen::of(file.get());
    if (!id) return std::nullopt;
    Examined e;
    e.depth = depth;
    auto package = [&](const ModMetadata& meta, std::string digest) {
        e.what = Examined::What::package;
        e.record = make_installed_mod(meta, std::nullopt, {}, std::move(digest), false, "local");
    };
    if (id->stat.size > max_package_bytes) {
        e.what = Examined::What::too_large;
        e.reason = package_too_large().text();
    } else if (depth == Depth::metadata) {
        ++test_seam::metadata_reads;
        files::UniqueFd again(::dup(file.get()));
        if (again.get() < 0) return std::nullopt;
        if (auto meta = read_package_metadata(std::move(again))) package(*meta, {});
    } else {
        ++test_seam::whole_reads;
        // Read and hashed from the file, never whole in memory.
        auto digest = hash_package(file.get(), path);
        if (!digest && digest.error().kind() == AppError::Kind::invalid) {  // grew past the limit
            e.what = Examined::What::too_large;
            e.reason = digest.error().text();
        } else if (!digest) {
            return std::nullopt;
        } else {
            files::UniqueFd again(::dup(file.get()));
            if (again.get() < 0) return std::nullopt;
            if (auto meta = read_package(std::move(again))) package(*meta, std::move(*digest));
        }
    }
    if (test_seam::read_package_file) test_seam::read_package_file(path);
    // What was found stands for the file only while it stood still as it was read, and had
    // changed last before this tick, so that any change from now on moves its change time.
    if (Seen::of(file.get()) != id || !settled(id->stat)) return Found{std::move(e), std::nullopt};
    examinations().keep(*id, e);
    return Found{std::move(e), id->stat};
}

// A record of a gone file with this digest, taken out of `gone`.
std::optional<InstalledMod> take_same(std::vector<InstalledMod>& gone, std::string_view sha256) {
    if (sha256.empty()) return std::nullopt;
    auto same = std::find_if(gone.begin(), gone.end(), [&](const InstalledMod& m) { return m.sha256 == sha256; });
    if (same == gone.end()) return std::nullopt;
    InstalledMod out = std::move(*same);
    gone.erase(same);
    return out;
}

// Brings the index in step with the folder in memory: records whose file is gone (or is no
// regular file of the folder's own: a link counts as gone) are dropped, a record whose file is
// not as it was read is read again, and a package found in the folder without a record is recorded
// by what it holds, whatever its name: as the record of a gone file with the same content (a
// package renamed by hand keeps its source and slug), else as a local package. Read to
// `Depth::metadata`, a package found is only known by its metadata. Records go in while the index
// stays within what its reader takes; a package past that is listed with its reason.
Result<InStep> bring_in_step(const fs::path& dir, Depth depth) {
    InStep out;
    ModIndex stored = load_stored_index(dir);
    const std::size_t before = stored.mods.size();
    drop_unsafe_names(stored.mods);
    Room room;
    std::vector<InstalledMod> gone;  // records whose file went or changed: their content may stand elsewhere
    std::unordered_set<std::string> recorded, indexed;
    for (InstalledMod& m : stored.mods) {
        // One file, one record: a name recorded again is what the first record says it is.
        if (!recorded.insert(m.file_name).second) continue;
        const auto now = stat_of(dir / m.file_name);
        if (!now || m.stat != now) {
            gone.push_back(std::move(m));
            continue;
        }
        indexed.insert(m.file_name);
        if (room.take(stored_value(m))) out.index.mods.push_back(std::move(m));
        else out.unreadable.push_back(unreadable_package(m.file_name, std::string(too_large_to_keep)));
    }
    out.changed = out.index.mods.size() != before;
    // The files known to be no package, while they stay as they were. Never more of them than an
    // index could hold, whatever the folder holds.
    std::unordered_map<std::string, FileStat> not_packages;
    for (NotAPackage& f : stored.not_packages) not_packages.emplace(std::move(f.file_name), f.stat);
    std::size_t carried = 0;
    Room spare;
    auto not_a_package = [&](std::string name, const FileStat& stat) {
        NotAPackage f{std::move(name), stat};
        if (spare.take(json::to_value(f))) out.index.not_packages.push_back(std::move(f));
    };

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::from_io(ec, dir.native()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an unreadable item ends the walk; what was found still counts
        std::string name = text::decode_lossy(it->path().filename().native());
        if (!fsutil::has_extension(name, "qelmm") || indexed.contains(name)) continue;
        const auto seen = Seen::at(it->path());
        if (!seen) continue;
        if (auto known = not_packages.find(name); known != not_packages.end() && seen->stat == known->second) {
            not_a_package(std::move(name), known->second);
            ++carried;
            continue;
        }
        auto found = examine(*seen, it->path(), depth);
        if (!found) continue;
        Examined& e = found->examined;
        if (e.what == Examined::What::not_a_package) {  // not listed, never removed
            // Remembered once read whole, as it is now.
            if (e.depth == Depth::whole && found->stat) {
                not_a_package(std::move(name), *found->stat);
                out.changed = true;
            }
            continue;
        }
        if (e.what == Examined::What::too_large) {  // listed with its reason, never stored
            out.unreadable.push_back(unreadable_package(name, std::move(e.reason)));
            continue;
        }
        InstalledMod record;
        if (auto same = take_same(gone, e.record.sha256)) {
            record = std::move(*same);
        } else {
            record = std::move(e.record);
            record.installed_at = fsutil::now_unix();
        }
        record.file_name = std::move(name);
        record.stat = found->stat;
        out.changed = true;
        if (room.take(stored_value(record))) out.index.mods.push_back(std::move(record));
        else out.unreadable.push_back(unreadable_package(record.file_name, std::string(too_large_to_keep)));
    }
    // Those no longer as they were read go.
    if (carried != not_packages.size()) out.changed = true;
    return out;
}

// The folder as a reading finds it, writing nothing (see `LockWait::never`).
Result<InStep> read_folder(const fs::path& dir, Depth depth) {
    // Shared with the other readings, of any thread or process, had at once.
    auto held = take_lock(dir, std::chrono::steady_clock::now(), fsutil::LockMakes::nothing, fsutil::LockMode::shared);
    // What a dead command left is settled first, which needs the lock alone, had at once; its
    // lock file is made only where there is something to settle.
    if (left_by_a_command(dir)) {
        if (held && *held) (*held)->unlock();
        held = take_lock(dir, std::chrono::steady_clock::now(), fsutil::LockMakes::file, fsutil::LockMode::alone);
        if (held && *held) TRY(tidy(dir));
    }
    std::error_code ec;
    if (!(held && *held) && fs::exists(fs::symlink_status(dir / lock_file_name, ec))) {
        // A mod command may be changing the folder now: the index as it is stored, whole, never
        // the folder half changed.
        InStep stored;
        stored.index.mods = load_index(dir);
        drop_unsafe_names(stored.index.mods);
        return stored;
    }
    // The folder as it stands, the index left as it is (a damaged one too) for the next change.
    return bring_in_step(dir, depth);
}

// The profile's mods folder as a reading finds it, none where the profile has none. A folder
// that went with its profile while it was read (a deletion of any process) gives the profile's
// own answer, `not_found` "That profile no longer exists".
Result<std::optional<InStep>> read_profile_folder(const profiles::ProfileStore& store, std::string_view profile_id,
                                                  Depth depth) {
    const fs::path dir = TRY(mods_folder(store, profile_id));
    std::error_code ec;
    if (fs::status(dir, ec).type() == fs::file_type::not_found) return std::optional<InStep>{};
    auto found = read_folder(dir, depth);
    if (!found) {
        auto profile = profiles::load_profile(store, profile_id);
        if (!profile && profile.error().kind() == AppError::Kind::not_found) return fail(profile.error());
        return fail(found.error());
    }
    return std::optional{std::move(*found)};
}

}  // namespace

std::vector<InstalledMod> InStep::listing() && {
    std::vector<InstalledMod> all = std::move(index.mods);
    std::move(unreadable.begin(), unreadable.end(), std::back_inserter(all));
    unreadable.clear();
    return for_display(std::move(all));
}

Result<InStep> in_step(const ModsDirLock& held) { return bring_in_step(held.dir(), Depth::whole); }

Result<std::vector<InstalledMod>> list_installed(const profiles::ProfileStore& store, std::string_view profile_id,
                                                 LockWait wait) {
    if (wait == LockWait::never) {
        // No mods folder holds no mods; a listing makes none.
        auto found = TRY(read_profile_folder(store, profile_id, Depth::whole));
        return found ? std::move(*found).listing() : std::vector<InstalledMod>{};
    }
    const fs::path dir = TRY(mods_folder(store, profile_id));
    std::error_code ec;
    if (fs::status(dir, ec).type() == fs::file_type::not_found) return std::vector<InstalledMod>{};
    auto held = TRY(lock_profile_mods(store, profile_id, dir));
    InStep found = TRY(in_step(held));
    if (found.changed) TRY(save_index(held, found.index));
    return std::move(found).listing();
}

Result<std::size_t> count_installed(const profiles::ProfileStore& store, std::string_view profile_id) {
    const auto found = TRY(read_profile_folder(store, profile_id, Depth::metadata));
    return found ? found->index.mods.size() + found->unreadable.size() : 0;
}

Displaced take_place(ModIndex& index, std::string_view id, std::string_view file_name) {
    Displaced out;
    std::erase_if(index.mods, [&](const InstalledMod& m) {
        if (m.id != id && m.file_name != file_name) return false;
        if (m.id == id) out.dependency = out.dependency.value_or(true) && m.dependency;
        if (m.file_name != file_name) out.replaced.push_back(m.file_name);
        return true;
    });
    std::erase_if(index.not_packages, [&](const NotAPackage& f) { return f.file_name == file_name; });
    return out;
}

bool is_part_name(std::string_view name) {
    auto package = part_name.stem_of(name);
    return package && check_package_file_name(*package);
}

void remove_package_file(const fs::path& dir, std::string_view name) {
    if (!is_plain_file_name(name)) return;
    std::error_code ec;
    fs::remove(dir / std::string(name), ec);
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<std::string> check_package_file_name(std::string_view name) {
    auto refuse = [&] { return fail(AppError::integrity(fmt::format("unsafe package file name `{}`", name))); };
    if (name.size() < 6 || name.size() > 200 || !name.ends_with(".qelmm") || name.starts_with('.')) return refuse();
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return refuse();
    }
    return std::string(name);
}

}  // namespace qelm::mods
