#include "workflows/mods/manage.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"
#include "records/versions/version.hpp"
#include "state/state.hpp"
#include "systems/api/mods.hpp"
#include "workflows/mods/catalog.hpp"
#include "workflows/mods/planner.hpp"

namespace qelm::mods {
namespace fs = std::filesystem;

Result<InstalledMod> import_package(AppHandle& handle, const profiles::ProfileStore& store, std::string_view profile_id,
                                    const fs::path& path) {
    if (fsutil::file_extension(path.filename().native()) != "qelmm")
        return fail(AppError::invalid("Only .qelmm mod packages can be added."));
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec) return fail(AppError::from_io(ec, path.native()));
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(path, ec);
        if (ec) return fail(AppError::from_io(ec, path.native()));
        if (size > max_package_bytes) return fail(package_too_large());
    }
    // Regular files only, so a device or a pipe cannot hang the import. The file is the
    // player's own choice, outside our folders, so a link to a package is followed. It is
    // read piece by piece, never whole: hashed, verified, then copied, and the copy's digest
    // must be the one verified.
    files::UniqueFd source = TRY(files::open_regular(path, files::Links::follow));
    const std::string digest = TRY(hash_package(source.get(), path));
    const ModMetadata meta = TRY(read_package(files::UniqueFd(::dup(source.get()))));
    const std::string file =
        TRY(check_package_file_name(fmt::format("{}-{}.qelmm", meta.id, sanitize_name_part(meta.version))));
    // Made only once nothing refuses the import.
    const fs::path dir = TRY(mods_dir(store, profile_id));

    InstalledMod record;
    {
        auto lock = TRY(lock_profile_mods(store, profile_id, dir));
        // A package already in the folder under another name is found as the mod it is.
        ModIndex index = TRY(in_step(lock)).index;
        std::vector<std::string> replaced = take_place(index, meta.id, file).replaced;
        // The copy is hashed as it is written, and must be the package verified.
        std::vector<PartFile> part;
        part.push_back(TRY(PartFile::create(lock, file)));
        const int out = part[0].fd();
        if (TRY(hash_package(source.get(), path, &out, part[0].path())) != digest)
            return fail(AppError::integrity("the package changed while it was being added"));
        record = make_installed_mod(meta, std::nullopt, file, digest, false, "local");
        index.mods.push_back(record);
        // With its index, or not at all: a failure leaves the replaced mod whole.
        TRY(put_in_place(lock, part, std::move(index), replaced));
    }
    handle.emit("mods://changed", json::Value(std::string(profile_id)));
    return record;
}

bool depends_on(std::string_view requested_id, const InstalledMod& target, const InstalledMod& other) {
    if (other.id == requested_id) return false;
    return std::any_of(other.depends.begin(), other.depends.end(),
                       [&](const auto& dep) { return provides_name(target, dep.first); });
}

namespace {

// Whether the mod of that id can go from `mods`: it is there, and no other needs it unless `force`.
Status removable(const std::vector<InstalledMod>& mods, std::string_view id, bool force) {
    auto target = std::find_if(mods.begin(), mods.end(), [&](const InstalledMod& m) { return m.id == id; });
    if (target == mods.end()) return fail(AppError::not_found("That mod is not installed"));
    std::vector<std::string> dependents;
    for (const auto& m : mods)
        if (depends_on(id, *target, m)) dependents.push_back(m.name);
    if (!dependents.empty() && !force)
        return fail(AppError::conflict(fmt::format("{} is required by {}", target->name, fmt::join(dependents, ", "))));
    return {};
}

}  // namespace

Result<std::vector<std::string>> remove_mod(AppHandle& handle, const profiles::ProfileStore& store,
                                            std::string_view profile_id, std::string_view id, bool force) {
    // Refused from a reading, before any lock: a refused removal makes nothing, no folder, no
    // lock file and no profile. No mods folder holds no mod.
    TRY(removable(TRY(list_installed(store, profile_id, LockWait::never)), id, force));
    const fs::path dir = TRY(mods_folder(store, profile_id));
    std::vector<std::string> removed;
    {
        auto lock = TRY(lock_profile_mods(store, profile_id, dir));
        // Checked again on the folder as it is now: another command may have changed it.
        InStep now = TRY(in_step(lock));
        std::vector<NotAPackage> not_packages = std::move(now.index.not_packages);
        std::vector<InstalledMod> remaining = std::move(now).listing();
        TRY(removable(remaining, id, force));

        // Nothing goes while another may hold a lock of its own on the folder.
        TRY(lock.check());
        std::vector<std::string> stack{std::string(id)};
        while (!stack.empty()) {
            std::string next = std::move(stack.back());
            stack.pop_back();
            // Every file recorded under the id goes.
            std::erase_if(remaining, [&](const InstalledMod& m) {
                if (m.id != next) return false;
                remove_package_file(dir, m.file_name);
                removed.push_back(m.name);
                return true;
            });
            // Dependencies that no other remaining mod needs; ids still on the stack count as
            // remaining, so what only they needed is found after they are gone.
            for (const auto& d : remaining) {
                if (!d.dependency) continue;
                bool needed = std::any_of(remaining.begin(), remaining.end(), [&](const InstalledMod& m) {
                    return m.id != d.id && std::any_of(m.depends.begin(), m.depends.end(),
                                                       [&](const auto& dep) { return provides_name(d, dep.first); });
                });
                if (!needed && std::find(stack.begin(), stack.end(), d.id) == stack.end()) stack.push_back(d.id);
            }
        }
        TRY(save_index(lock, {std::move(remaining), std::move(not_packages)}));
    }
    handle.emit("mods://changed", json::Value(std::string(profile_id)));
    return removed;
}

constexpr auto mod_update =
    json::describe<ModUpdate>({"ModUpdate"}, json::req("id", &ModUpdate::id), json::req("slug", &ModUpdate::slug),
                              json::req("name", &ModUpdate::name), json::req("current", &ModUpdate::current),
                              json::req("latest", &ModUpdate::latest));
constinit const json::Writer<ModUpdate> ModUpdate::codec = json::writer<mod_update>;

Result<std::vector<ModUpdate>> list_updates(AppState& st, std::string_view profile_id) {
    const profiles::Profile profile = TRY(profiles::load_profile(st.profiles, profile_id));
    const auto minecraft = minecraft_version(st, profile.channel, profile.minecraft_version);
    const std::vector<InstalledMod> installed = TRY(list_installed(st.profiles, profile_id, LockWait::never));
    std::vector<ModUpdate> out;
    for (const auto& m : installed) {
        if (m.source != "catalog") continue;
        const std::string slug = m.slug.value_or(m.id);
        auto versions = api::get_mod_versions(*st.api, slug);
        if (!versions) continue;
        auto chosen = pick_version(std::move(*versions), json::Value("*"), minecraft, std::nullopt);
        if (!chosen || versions::compare_version_texts(chosen->version, m.version) <= 0) continue;
        out.push_back({m.id, slug, m.name, m.version, chosen->version});
    }
    return out;
}

}  // namespace qelm::mods
