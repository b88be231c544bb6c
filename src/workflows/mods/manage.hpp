#pragma once
// The changes to a profile's mods besides installing from the catalogue: adding a local
// package, removing a mod with the dependencies nobody needs any more, and the list of
// catalogue mods that have a newer version.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "records/mods/index.hpp"

namespace qelm::mods {

// Copies a verified ".qelmm" file into the profile as "{id}-{version}.qelmm", replacing the
// mod with the same id whatever its source; answers the new record.
Result<InstalledMod> import_package(AppHandle& handle, const profiles::ProfileStore& store, std::string_view profile_id,
                                    const std::filesystem::path& path);

// Whether `other` (not the requested mod itself) names `target` among its depends.
bool depends_on(std::string_view requested_id, const InstalledMod& target, const InstalledMod& other);

// Removes the mod with that id, then every dependency left without a user, last found
// first; answers the names removed in order. Without `force`, refuses a mod others need.
Result<std::vector<std::string>> remove_mod(AppHandle& handle, const profiles::ProfileStore& store,
                                            std::string_view profile_id, std::string_view id, bool force);

struct ModUpdate {
    std::string id;
    std::string slug;
    std::string name;
    std::string current;
    std::string latest;
    static const json::Writer<ModUpdate> codec;
};

// The installed catalogue mods with a strictly newer fitting catalogue version. A mod whose
// lookup fails is left out; the requests run one after another.
Result<std::vector<ModUpdate>> list_updates(AppState& st, std::string_view profile_id);

}  // namespace qelm::mods
