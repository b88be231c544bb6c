#include "workflows/views/profile_view.hpp"

#include "platform/text.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"

namespace qelm::profiles {

std::size_t mod_count(const ProfileStore& store, std::string_view profile_id) {
    // A count never waits for a mod command of this or another process.
    auto mods = mods::list_installed(store, profile_id, mods::LockWait::never);
    return mods ? mods->size() : 0;
}

json::Value to_view(const ProfileStore& store, const Profile& profile) {
    json::Value v = json::to_value(profile);
    v["resolved_game_dir"] = text::decode_lossy(instance_dir(store, profile).native());
    v["mod_count"] = mod_count(store, profile.id);
    return v;
}

Result<json::Value> list_views(const ProfileStore& store) {
    auto list = TRY(list_profiles(store));
    json::Value out = json::Value::array();
    for (const auto& p : list) out.push_back(to_view(store, p));
    return out;
}

}  // namespace qelm::profiles
