#include "records/profiles/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::profiles {
namespace fs = std::filesystem;

namespace {

using std::chrono::steady_clock;

// The profiles' lock, or none while another holds it at `until`.
Result<std::optional<fsutil::FileLock>> take_lock(const ProfileStore& store, steady_clock::time_point until,
                                                  fsutil::LockMakes makes) {
    const fs::path folder = profiles_dir(store);
    return fsutil::take_file_lock(folder.parent_path() / lock_file_name, folder, until, makes);
}

// A reading's look at the profiles' lock, to settle what a dead deletion left: had only where no
// one holds it now; it never waits. Never had within a change's own hold either: that change
// settles what it finds as it lands.
std::optional<fsutil::FileLock> look_at_lock(const ProfileStore& store) {
    auto held = take_lock(store, steady_clock::now(), fsutil::LockMakes::file);
    if (!held || !*held || !(*held)->outermost()) return std::nullopt;
    return std::move(**held);
}

Profile fresh_default() {
    Profile d = Profile::make_default();
    d.id = default_id;
    return d;
}

// The profile stored under `id`. Its id is its file's name: a file that names another, or
// none, is damaged like one whose content does not read (skipped in a listing, "malformed data"
// on a lookup), or every change of it would land in another profile's file.
Result<Profile> read_stored(const ProfileStore& store, std::string_view id) {
    Profile p = TRY(read_profile_file(TRY(profile_file(store, id))));
    if (p.id != id) return fail(AppError::from_json(fmt::format("the id is not the file's name `{}.json`", id)));
    return p;
}

// The default profile as stored, where its file reads as one; none where it is missing,
// cannot be read or is damaged.
std::optional<Profile> stored_default(const ProfileStore& store) {
    auto p = read_stored(store, default_id);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// The stored default profile, under the profiles' lock: read again under it (one that another
// process stored meanwhile is the one), or made anew and stored, what stood there and could not
// be read kept aside first (a folder too, which no save could replace), never overwritten.
Result<Profile> store_default(const ProfileStore& store, const fsutil::FileLock& held) {
    if (auto p = stored_default(store)) return std::move(*p);
    const fs::path file = TRY(profile_file(store, default_id));
    Profile d = fresh_default();
    TRY(fsutil::move_aside(file, fsutil::Folders::move));
    TRY(fsutil::write_json_atomic(file, json::to_value(d), max_profile_bytes, &held.hold()));
    return d;
}

bool has_profiles_folder(const ProfileStore& store) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(profiles_dir(store), ec));
}

// The default profile as a reading finds it: its file, or a fresh one where none reads, which
// the next change stores as it lands (`store_default_first`).
Profile default_profile(const ProfileStore& store) {
    Profile d = stored_default(store).value_or(fresh_default());
    resolve_auto_variant(store, d);
    return d;
}

bool is_stored(const ProfileStore& store, std::string_view id) {
    auto file = profile_file(store, id);
    std::error_code ec;
    return file && fs::exists(fs::symlink_status(*file, ec));
}

}  // namespace

Result<Profile> load_profile(const ProfileStore& store, std::string_view id) {
    fs::path file = TRY(profile_file(store, id));
    // A default missing or damaged is answered fresh: the change that goes on from it stores it
    // as it lands, what stood there kept aside first, so no damaged file ever stops a change.
    if (id == default_id) return default_profile(store);
    std::error_code ec;
    (void)fs::status(file, ec);
    if (ec) return fail(AppError::not_found("That profile no longer exists"));
    Profile p = TRY(read_stored(store, id));
    resolve_auto_variant(store, p);
    return p;
}

AppError profiles_busy() { return AppError::conflict("Profiles are being changed - try again in a moment"); }

Result<fsutil::FileLock> lock_profiles(const ProfileStore& store) {
    auto held = TRY(take_lock(store, steady_clock::now() + store.lock_wait, fsutil::LockMakes::folders));
    if (!held) return fail(profiles_busy());
    if (held->outermost()) sweep_set_aside(store);
    return std::move(*held);
}

Result<fsutil::FileLock> lock_profile(const ProfileStore& store, std::string_view id) {
    TRY(profile_file(store, id));  // a bad id touches nothing
    auto gone = [&] { return id != default_id && !is_stored(store, id); };
    if (gone()) return fail(AppError::not_found("That profile no longer exists"));
    auto held = TRY(lock_profiles(store));
    if (gone()) return fail(AppError::not_found("That profile no longer exists"));
    return held;
}

Status store_default_first(const ProfileStore& store, const fsutil::FileLock& held) {
    TRY(store_default(store, held));
    return {};
}

namespace {

// What deletions set aside in the launcher's folder of game folders of the current mode, found
// by `removing_name` only: each folder's name and its profile's id, beside the folder of game
// folders, open.
struct SetAside {
    files::UniqueFd folder;
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> found;
};

std::optional<SetAside> find_set_aside(const ProfileStore& store) {
    SetAside out{files::UniqueFd{}, instances_dir(store), {}};
    auto folder = files::open_folder(out.dir, files::Create::no);
    if (!folder) return std::nullopt;
    out.folder = std::move(*folder);
    auto names = files::list_folder(out.folder.get(), out.dir);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        auto id = removing_name.stem_of(name);
        if (!id || !is_valid_id(*id) || *id == default_id) continue;
        struct stat st;
        if (::fstatat(out.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.found.emplace_back(name, *id);
    }
    return out;
}

}  // namespace

void sweep_set_aside(const ProfileStore& store) {
    auto aside = find_set_aside(store);
    if (!aside) return;
    const int folder = aside->folder.get();
    for (const auto& [name, id] : aside->found) {
        if (!is_stored(store, id)) {
            // One filled for a copy not stored yet is locked by its maker for as long as it lives.
            files::UniqueFd filling{::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (filling.get() >= 0 && ::flock(filling.get(), LOCK_EX | LOCK_NB) != 0) continue;
            (void)files::remove_at(folder, name, aside->dir / name);
        } else if (::renameat2(folder, name.c_str(), folder, id.c_str(), RENAME_NOREPLACE) != 0) {
            // Its place taken meanwhile: kept as it is, the player's files.
            log::line("Kept the game folder {} set aside: {} stands in its place", (aside->dir / name).native(), id);
        }
    }
}

void settle_set_aside(const ProfileStore& store) {
    auto aside = find_set_aside(store);
    if (!aside || aside->found.empty()) return;
    // Had at once (its lock file made where it is missing, as there is something to settle), or
    // the deletion may still be under way: left as found.
    if (auto held = look_at_lock(store)) sweep_set_aside(store);
}

Result<Profile> change_profile(const ProfileStore& store, std::string_view id,
                               const std::function<void(Profile&)>& change) {
    auto held = TRY(lock_profile(store, id));
    Profile p = TRY(load_profile(store, id));
    change(p);
    if (test_seam::between_read_and_write) test_seam::between_read_and_write();
    TRY(save_profile(store, p));
    return p;
}

Status visit_profiles(const ProfileStore& store, const std::function<void(Profile)>& visit) {
    settle_set_aside(store);
    const fs::path dir = profiles_dir(store);
    bool has_default = false;
    // No profiles folder yet is no profile yet: a reading makes none (nor one in place of
    // whatever else stands there, which the next change does).
    if (has_profiles_folder(store)) {
        // Listed from the folder reached beneath the application folder, never through a link.
        files::UniqueFd folder = TRY(files::open_folder(dir, files::Create::no));
        for (const std::string& name : TRY(files::list_folder(folder.get(), dir))) {
            const fs::path path = dir / name;
            if (!fsutil::has_extension(path, "json")) continue;
            auto p = read_stored(store, path.stem().native());
            if (!p) continue;  // unreadable and malformed files are passed over, and bad names
            resolve_auto_variant(store, *p);
            has_default = has_default || p->id == default_id;
            visit(std::move(*p));
        }
    }
    if (!has_default) visit(default_profile(store));
    return {};
}

Result<std::vector<Profile>> list_profiles(const ProfileStore& store) {
    std::vector<Profile> list;
    TRY(visit_profiles(store, [&](Profile p) { list.push_back(std::move(p)); }));
    std::stable_sort(list.begin(), list.end(), profile_before);
    return list;
}

bool profile_before(const Profile& a, const Profile& b) {
    bool ad = a.id == default_id, bd = b.id == default_id;
    if (ad != bd) return ad;
    if (a.last_played.has_value() != b.last_played.has_value()) return a.last_played.has_value();
    if (a.last_played && *a.last_played != *b.last_played) return *a.last_played > *b.last_played;
    return a.created_at < b.created_at;
}

fs::path instance_dir(const ProfileStore& store, const Profile& profile) {
    if (store.mock_mode()) return instances_dir(store) / profile.id;
    if (profile.game_dir) return fs::path(*profile.game_dir);
    if (profile.id == default_id) return store.paths.default_game_dir;
    return instances_dir(store) / profile.id;
}

fs::path instances_dir(const ProfileStore& store) {
    return store.mock_mode() ? store.mock_dir() / "instances" : store.paths.instances_dir;
}

Result<fs::path> make_game_folder(const ProfileStore& store, const Profile& profile, const fs::path& inside) {
    auto held = TRY(lock_profile(store, profile.id));
    TRY(store_default_first(store, held));
    fs::path dir = instance_dir(store, profile);
    if (dir.parent_path() == instances_dir(store)) TRY(files::make_folders(dir.parent_path()));
    if (!inside.empty()) dir /= inside;
    TRY(files::make_folders(dir));
    return dir;
}

void resolve_auto_variant(const ProfileStore& store, Profile& profile) {
    if (profile.build_variant != BuildVariant::auto_) return;
    bool modded = false;
    std::error_code ec;
    fs::directory_iterator it(instance_dir(store, profile) / "mods", ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (fsutil::has_extension(it->path(), "qelmm")) {
                modded = true;
                break;
            }
        }
    }
    profile.build_variant = modded ? BuildVariant::modded : BuildVariant::vanilla;
}

}  // namespace qelm::profiles
