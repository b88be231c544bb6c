#include "workflows/profiles/manage.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "records/profiles/input.hpp"
#include "records/profiles/store.hpp"

namespace qelm::profiles {
namespace fs = std::filesystem;

namespace {

// Whether `path` lies strictly inside `root`, comparing whole components.
bool inside(const fs::path& path, const fs::path& root) {
    fs::path p = path.lexically_normal(), r = root.lexically_normal();
    auto pi = p.begin(), ri = r.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // the empty last part of a root written with a final "/"
        if (pi == p.end() || *pi != *ri) return false;
    }
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

}  // namespace

Status copy_mods(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return {};
    fs::create_directories(to, ec);
    if (ec) return fail(AppError::from_io(ec));
    fs::directory_iterator it(from, ec);
    if (ec) return fail(AppError::from_io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(AppError::from_io(ec));
        auto type = it->symlink_status(ec).type();  // the entry's own type: links are skipped
        if (ec) return fail(AppError::from_io(ec));
        if (type != fs::file_type::regular) continue;
        TRY(fsutil::copy_file(it->path(), to / it->path().filename()));
    }
    if (ec) return fail(AppError::from_io(ec));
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
    p.id = new_profile_id(store);
    apply_input(std::move(input), p);
    TRY(save_profile(store, p));
    return p;
}

Result<Profile> update_profile(const ProfileStore& store, std::string_view id, ProfileInput input) {
    TRY(validate_input(input));
    // Read, change and write as one step, so two updates never interleave.
    auto guard = fsutil::lock_path(TRY(profile_file(store, id)));
    Profile p = TRY(load_profile(store, id));
    apply_input(std::move(input), p);
    TRY(save_profile(store, p));
    return p;
}

Result<Profile> duplicate_profile(const ProfileStore& store, std::string_view id) {
    Profile source = TRY(load_profile(store, id));
    Profile copy = source;
    copy.id = new_profile_id(store);
    copy.name = std::string(text::take_scalars(fmt::format("{} (copy)", source.name), 48));
    copy.created_at = fsutil::now_unix();
    copy.last_played.reset();
    copy.game_dir.reset();
    TRY(copy_mods(instance_dir(store, source) / "mods", instance_dir(store, copy) / "mods"));
    TRY(save_profile(store, copy));
    return copy;
}

Status delete_profile(const ProfileStore& store, std::string_view id, bool delete_files) {
    if (id == default_id) return fail(AppError::invalid("The default profile can't be deleted"));
    auto guard = fsutil::lock_path(TRY(profile_file(store, id)));
    Profile p = TRY(load_profile(store, id));
    if (delete_files && !p.game_dir) {
        fs::path dir = instance_dir(store, p);
        std::error_code ec;
        bool managed = inside(dir, store.paths.instances_dir) || inside(dir, store.mock_dir());
        if (managed && fs::exists(fs::status(dir, ec))) {
            // remove_all removes a link itself, never what it points to.
            fs::remove_all(dir, ec);
            if (ec) return fail(AppError::from_io(ec));
        }
    }
    fs::path file = TRY(profile_file(store, id));
    std::error_code ec;
    if (!fs::remove(file, ec)) return fail(ec ? AppError::from_io(ec) : AppError::from_errno(ENOENT));
    return {};
}

Result<fs::path> prepare_game_folder(const ProfileStore& store, std::string_view id) {
    Profile p = TRY(load_profile(store, id));
    fs::path dir = instance_dir(store, p);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::from_io(ec));
    return dir;
}

}  // namespace qelm::profiles
