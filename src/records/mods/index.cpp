#include "records/mods/index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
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

#include "core/lib/process_start.hpp"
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

struct ModIndex {
    std::vector<InstalledMod> mods;
};

constexpr auto mod_index = json::describe<ModIndex>({"ModIndex"}, def("mods", &ModIndex::mods));

}  // namespace

constexpr auto installed_mod =
    json::describe<InstalledMod>({"InstalledMod"}, req("id", &InstalledMod::id), opt("slug", &InstalledMod::slug),
                                 req("name", &InstalledMod::name), req("version", &InstalledMod::version),
                                 req("file_name", &InstalledMod::file_name), def("sha256", &InstalledMod::sha256),
                                 def("depends", &InstalledMod::depends), def("provides", &InstalledMod::provides),
                                 def("dependency", &InstalledMod::dependency), def("source", &InstalledMod::source),
                                 def("installed_at", &InstalledMod::installed_at));
constinit const json::Codec<InstalledMod> InstalledMod::codec = json::codec<installed_mod>;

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

Result<ModIndex> read_index(const fs::path& file) {
    // A record per package, each up to its metadata's size: the index is not a small document.
    return json::read_file(file, fsutil::max_document_bytes, [](const json::Value& v) { return mod_index.read(v); });
}

}  // namespace

std::vector<InstalledMod> load_index(const fs::path& dir) {
    auto idx = read_index(dir / index_file_name);
    if (!idx) return {};
    return std::move(idx->mods);
}

namespace {

json::Value index_document(const std::vector<InstalledMod>& mods) {
    ModIndex index;
    std::copy_if(mods.begin(), mods.end(), std::back_inserter(index.mods),
                 [](const InstalledMod& m) { return !m.unreadable; });
    return mod_index.write(index);
}

}  // namespace

Status save_index(const ModsDirLock& held, const std::vector<InstalledMod>& mods) {
    const fs::path file = held.dir() / index_file_name;
    // One that does not read (read as empty meanwhile) is kept for the player, never written
    // over; whatever else stands at the name goes aside too, or no index could be written.
    TRY(fsutil::keep_aside_unreadable(file, [](const fs::path& p) { return read_index(p).has_value(); }));
    return fsutil::write_json_atomic(file, index_document(mods), &held.hold());
}

std::string index_text(const std::vector<InstalledMod>& mods) { return json::write_pretty(index_document(mods)); }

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

struct FileIdentityHash {
    std::size_t operator()(const lib::FileIdentity& f) const {
        std::size_t h = std::hash<std::uint64_t>{}(f.inode);
        for (std::uint64_t v : {static_cast<std::uint64_t>(f.device), static_cast<std::uint64_t>(f.size),
                                static_cast<std::uint64_t>(f.modified_ns)})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(v);
        return h;
    }
};

// What the untracked packages of every mods folder were found to be in this process, so a
// listing that the window asks for again and again reads an unchanged file once. Bounded: the
// oldest go first.
class Examinations {
public:
    std::optional<Examined> find(const lib::FileIdentity& id, Depth depth) const {
        std::lock_guard lock(mutex_);
        auto it = found_.find(id);
        if (it == found_.end() || it->second.depth < depth) return std::nullopt;
        return it->second;
    }
    void keep(const lib::FileIdentity& id, const Examined& e) {
        std::lock_guard lock(mutex_);
        auto [it, added] = found_.try_emplace(id, e);
        if (added) {
            order_.push_back(id);
        } else {
            bytes_ -= it->second.bytes();
            it->second = e;
        }
        bytes_ += e.bytes();
        while (bytes_ > max_bytes && !order_.empty()) {
            auto oldest = found_.find(order_.front());
            bytes_ -= oldest->second.bytes();
            found_.erase(oldest);
            order_.pop_front();
        }
    }

private:
    static constexpr std::size_t max_bytes = 16u << 20;
    mutable std::mutex mutex_;
    std::unordered_map<lib::FileIdentity, Examined, FileIdentityHash> found_;  // guarded by mutex_
    std::deque<lib::FileIdentity> order_;  // guarded by mutex_, oldest first
    std::size_t bytes_ = 0;  // guarded by mutex_
};

Examinations& examinations() {
    static Examinations all;
    return all;
}

// Reads an untracked package file to `depth`: its metadata alone, or whole (hashed and every
// entry verified). None where the file cannot be read now.
std::optional<Examined> examine(files::UniqueFd file, const fs::path& path, Depth depth) {
    const auto id = lib::FileIdentity::of(file.get());
    if (!id) return std::nullopt;
    if (auto known = examinations().find(*id, depth)) return known;
    Examined e;
    e.depth = depth;
    auto package = [&](const ModMetadata& meta, std::string digest) {
        e.what = Examined::What::package;
        e.record = make_installed_mod(meta, std::nullopt, {}, std::move(digest), false, "local");
    };
    if (static_cast<std::uint64_t>(id->size) > max_package_bytes) {
        e.what = Examined::What::too_large;
        e.reason = package_too_large().text();
    } else if (depth == Depth::metadata) {
        files::UniqueFd again(::dup(file.get()));
        if (again.get() < 0) return std::nullopt;
        if (auto meta = read_package_metadata(std::move(again))) package(*meta, {});
    } else {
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
    // Kept only when the file stood still while it was read.
    if (lib::FileIdentity::of(file.get()) == id) examinations().keep(*id, e);
    return e;
}

// Brings the index in step with the folder in memory: records whose file is gone (or is no
// regular file of the folder's own: a link counts as gone) are dropped, and a package found in
// the folder without a record is recorded by what it holds, whatever its name: as the record of
// a gone file with the same content (a package renamed by hand keeps its source and slug), else
// as a local package. Read to `Depth::metadata`, a package found is only known by its metadata.
Result<InStep> bring_in_step(const fs::path& dir, Depth depth) {
    InStep out;
    std::vector<InstalledMod> stored = load_index(dir);
    const std::size_t before = stored.size();
    drop_unsafe_names(stored);
    std::vector<InstalledMod> gone;
    std::unordered_set<std::string> indexed;
    for (InstalledMod& m : stored) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(dir / m.file_name, ec))) {
            indexed.insert(m.file_name);
            out.mods.push_back(std::move(m));
        } else {
            gone.push_back(std::move(m));
        }
    }
    out.changed = out.mods.size() != before;

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::from_io(ec, dir.native()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an unreadable item ends the walk; what was found still counts
        std::string name = text::decode_lossy(it->path().filename().native());
        if (!fsutil::has_extension(name, "qelmm") || indexed.contains(name)) continue;
        auto file = files::open_regular(it->path());
        if (!file) continue;
        auto found = examine(std::move(*file), it->path(), depth);
        if (!found || found->what == Examined::What::not_a_package) continue;  // not listed, never removed
        if (found->what == Examined::What::too_large) {  // listed with its reason, never stored
            out.unreadable.push_back(unreadable_package(name, std::move(found->reason)));
            continue;
        }
        auto same = std::find_if(gone.begin(), gone.end(), [&](const InstalledMod& m) {
            return !found->record.sha256.empty() && m.sha256 == found->record.sha256;
        });
        InstalledMod record;
        if (same != gone.end()) {
            record = std::move(*same);
            gone.erase(same);
        } else {
            record = std::move(found->record);
            record.installed_at = fsutil::now_unix();
        }
        record.file_name = std::move(name);
        out.mods.push_back(std::move(record));
        out.changed = true;
    }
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
        stored.mods = load_index(dir);
        drop_unsafe_names(stored.mods);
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
    std::move(unreadable.begin(), unreadable.end(), std::back_inserter(mods));
    unreadable.clear();
    return for_display(std::move(mods));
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
    if (found.changed) TRY(save_index(held, found.mods));
    return std::move(found).listing();
}

Result<std::size_t> count_installed(const profiles::ProfileStore& store, std::string_view profile_id) {
    const auto found = TRY(read_profile_folder(store, profile_id, Depth::metadata));
    return found ? found->mods.size() + found->unreadable.size() : 0;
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
