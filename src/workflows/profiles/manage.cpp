#include "workflows/profiles/manage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "records/launch/game_locks.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/input.hpp"
#include "records/profiles/store.hpp"

namespace qelm::profiles {
namespace fs = std::filesystem;

Status copy_mods(const fs::path& from, const fs::path& to) {
    auto source = files::open_folder(from, files::Create::no);
    if (!source) return {};  // no mods folder: nothing to copy
    auto names = TRY(files::list_folder(source->get(), from));
    TRY(files::make_folders(to));
    for (const std::string& name : names) {
        struct stat st;
        // The entry's own type: links and special files are skipped.
        if (::fstatat(source->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name == mods::lock_file_name) continue;  // the folder's writers', no mod
        TRY(fsutil::copy_file(from / name, to / name));
    }
    return {};
}

std::string new_profile_id(const ProfileStore& store) {
    for (;;) {
        std::string uuid = crypto::uuid_v4();
        std::erase(uuid, '-');
        std::string id = uuid.substr(0, 12);
        // A new profile must never overwrite another one's file.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(*profile_file(store, id), ec))) return id;
    }
}

Result<Profile> create_profile(const ProfileStore& store, ProfileInput input) {
    TRY(validate_input(input));
    Profile p = Profile::make_default();
    apply_input(std::move(input), p);
    // The id is found free and taken as one step.
    auto held = TRY(lock_profiles(store));
    p.id = new_profile_id(store);
    TRY(save_profile(store, p));
    return p;
}

Result<Profile> update_profile(const ProfileStore& store, std::string_view id, ProfileInput input) {
    TRY(validate_input(input));
    return change_profile(store, id, [&](Profile& p) { apply_input(std::move(input), p); });
}

Result<Profile> duplicate_profile(const ProfileStore& store, std::string_view id) {
    Profile source = TRY(load_profile(store, id));  // refused before any lock where it is not stored
    Profile copy = source;
    copy.id = new_profile_id(store);
    copy.name = std::string(text::take_scalars(fmt::format("{} (copy)", source.name), 48));
    copy.created_at = fsutil::now_unix();
    copy.last_played.reset();
    copy.game_dir.reset();
    const fs::path from = instance_dir(store, source) / "mods";
    // Each lock it takes looks the source up again, so a source deleted meanwhile, by any
    // process, answers `not_found` and no copy of it is made.
    if (!files::open_folder(from, files::Create::no)) {
        if (test_seam::copy_before_store) test_seam::copy_before_store();
        auto held = TRY(lock_profile(store, id));
        TRY(save_profile(store, copy));
        return copy;
    }
    // The copy's game folder is filled aside, under the name a deletion sets one aside by, and
    // locked while it is (see `sweep_set_aside`): a copy killed or failed before its profile is
    // stored leaves nothing that the next take of the profiles' lock keeps.
    const fs::path instances = instances_dir(store);
    const std::string aside = removing_name.make(copy.id);
    files::UniqueFd filling;
    {
        auto held = TRY(lock_profile(store, id));
        TRY(files::make_folders(instances));
        filling = TRY(files::open_folder(instances / aside, files::Create::yes));
        if (::flock(filling.get(), LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            (void)files::remove_tree(instances / aside);
            return fail(AppError::from_errno(e, (instances / aside).native()));
        }
    }
    bool placed = false;
    Status done = [&]() -> Status {
        {
            if (test_seam::copy_before_mods_lock) test_seam::copy_before_mods_lock();
            // Under the folder's lock, which first settles a plan left half in place: a copy
            // never takes the folder as a mod command has it half changed, nor one whose
            // profile a deletion took meanwhile, with its files or keeping them.
            auto mods_held = TRY(mods::lock_profile_mods(store, id, from));
            TRY(copy_mods(from, instances / aside / "mods"));
        }
        // Not while the mods are copied: a copy may take long, and no profile lock waits on a
        // mods folder's.
        if (test_seam::copy_before_store) test_seam::copy_before_store();
        auto held = TRY(lock_profile(store, id));
        TRY(save_profile(store, copy));
        placed = true;
        // Stored: where the folder cannot go in its place now, the next take of the lock puts it there.
        if (auto folder = files::open_folder(instances, files::Create::no))
            (void)::renameat2(folder->get(), aside.c_str(), folder->get(), copy.id.c_str(), RENAME_NOREPLACE);
        return {};
    }();
    if (!placed) (void)files::remove_tree(instances / aside);
    TRY(done);
    return copy;
}

namespace {

// Whether `inner` is `outer` or lies inside it, by whole components once links are resolved.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path i = fs::weakly_canonical(inner, ec), o = fs::weakly_canonical(outer, ec);
    return std::mismatch(o.begin(), o.end(), i.begin(), i.end()).first == o.end();
}

// Whether another profile's game folder is `dir` or lies inside it (a game folder chosen
// there): removing it would take that profile's files away too.
Result<bool> folder_of_another(const ProfileStore& store, std::string_view id, const fs::path& dir) {
    for (const Profile& other : TRY(list_profiles(store)))
        if (other.id != id && lies_within(instance_dir(store, other), dir)) return true;
    return false;
}

// The profile's file and its game folder `dir`, in the folder of game folders open at
// `instances`. The folder is renamed aside first, so no process reaches it by its name while it
// goes (a listing, a mod command that waited for its lock), then the profile goes, then the
// folder: a kill leaves the profile whole or gone, and the next take of the profiles' lock puts
// the folder back or removes it (`sweep_set_aside`).
Status remove_with_game_folder(files::UniqueFd instances, const fs::path& dir, const fs::path& file) {
    const std::string name = dir.filename().native();
    const files::Entry aside{std::move(instances), removing_name.make(name), dir};
    if (::renameat(aside.at(), name.c_str(), aside.at(), aside.name.c_str()) != 0) {
        if (errno != ENOENT) return fail(AppError::from_errno(errno, dir.native()));
        return files::remove_tree(file);  // no game folder: only the profile goes
    }
    if (auto removed = files::remove_tree(file); !removed) {
        (void)::renameat(aside.at(), aside.name.c_str(), aside.at(), name.c_str());
        return removed;
    }
    // One that cannot be removed now is tried again by the next take of the profiles' lock.
    return files::remove_tree(aside);
}

}  // namespace

Status delete_profile(const ProfileStore& store, std::string_view id, bool delete_files) {
    if (id == default_id) return fail(AppError::invalid("The default profile can't be deleted"));
    // The profiles' lock first, then the mods folder's (the order of `lock_profiles`), both
    // held until the profile is gone: no change, count or mod command of any process makes a
    // file in the folder meanwhile, nor the folder again once it is gone, and a mod command that
    // waited for the folder finds the profile gone, whether its files go or stay.
    auto held = TRY(lock_profile(store, id));
    Profile p = TRY(load_profile(store, id));
    const fs::path file = TRY(profile_file(store, id));
    const fs::path dir = instance_dir(store, p);
    std::optional<files::UniqueFd> instances;  // open when the game folder goes too
    std::optional<launch::GameLock> game_held;  // its games' lock, meanwhile
    // Only a game folder in the launcher's own folder of them, reached beneath the application
    // folder; it goes with everything in it, a link as itself.
    if (delete_files && !p.game_dir && dir.parent_path() == instances_dir(store)) {
        if (auto opened = files::open_folder(dir.parent_path(), files::Create::no)) {
            if (TRY(folder_of_another(store, id, dir)))
                return fail(AppError::conflict("Another profile uses this profile's game folder"));
            instances = std::move(*opened);
        }
    }
    std::optional<mods::ModsDirLock> mods_held;
    if (files::open_folder(dir / "mods", files::Create::no)) mods_held = TRY(mods::lock_mods_dir(dir / "mods"));
    // Last, never waited for: a game of any process in the folder holds it as long as it runs.
    if (instances) {
        game_held = TRY(launch::take_game_folder_alone(store.paths.app_dir, dir));
        if (!game_held) return fail(game_running());
    }
    TRY(held.check());
    if (mods_held) TRY(mods_held->check());
    TRY(store_default_first(store, held));
    return instances ? remove_with_game_folder(std::move(*instances), dir, file) : files::remove_tree(file);
}

AppError game_running() { return AppError::conflict("Close the game before deleting this profile"); }

Result<fs::path> prepare_game_folder(const ProfileStore& store, std::string_view id) {
    Profile p = TRY(load_profile(store, id));
    return make_game_folder(store, p);
}

}  // namespace qelm::profiles
