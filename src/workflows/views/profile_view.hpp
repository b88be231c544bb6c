#pragma once
// A profile as the user interface sees it: the stored keys, then its game folder and
// its number of installed mods. It joins the profiles and the mods, so it sits above both
// folders; its names are those of the profiles module.
#include <cstddef>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::profiles {

// The number of installed mods of a profile; 0 when they cannot be listed.
std::size_t mod_count(const ProfileStore& store, std::string_view profile_id);
// The `ProfileView` record. Counting the mods reconciles the profile's mods folder.
json::Value to_view(const ProfileStore& store, const Profile& profile);
// Every profile as a `ProfileView`, in list order, written as each is read: the answer holds
// the views' text, and one profile is held as a tree at a time.
Result<json::Written> list_views(const ProfileStore& store);

}  // namespace qelm::profiles
