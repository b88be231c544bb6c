#pragma once
// Finding, listing and ordering profiles, the always-present default profile, and the
// game folder of each profile. Nothing is cached: every call reads the files as they are.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::profiles {

inline constexpr std::string_view default_id = "default";
// Beside the profiles folder (so the folder holds profiles alone): the file whose lock every
// process's profile changes share.
inline constexpr std::string_view lock_file_name = ".qelm-profiles.lock";

// Every change of a stored profile (an edit, a launch's time, a new profile, a copy, a
// deletion, the default profile's making, a resolved variant) reads, changes and writes under
// this one lock of the profiles, which qelm-cli beside the launcher honours too. Waits for it
// at most the store's `lock_wait`, then fails as `conflict`. The thread that holds it may
// take it again.
Result<fsutil::FileLock> lock_profiles(const ProfileStore& store);

// The profile with that id, its "auto" variant resolved. A missing "default" is created, and
// stored unless another holds the profiles: a lookup never waits for the lock.
Result<Profile> load_profile(const ProfileStore& store, std::string_view id);
// The one way to change a stored profile: reads it, lets `change` edit it and saves it, as one
// step under the profiles' lock, so two changes of one profile (an edit, a launch's time),
// from any process, never undo each other. Answers the profile as saved.
Result<Profile> change_profile(const ProfileStore& store, std::string_view id,
                               const std::function<void(Profile&)>& change);
// For tests only; the launcher never sets it. `change_profile` calls it between its read and
// its write.
namespace test_seam {
inline std::function<void()> between_read_and_write;
}
// Every readable profile, the default one included, in display order. Never waits for the
// profiles' lock: a default profile made while another holds it is answered, not stored.
Result<std::vector<Profile>> list_profiles(const ProfileStore& store);
// The profile's game folder; named only, never created.
std::filesystem::path instance_dir(const ProfileStore& store, const Profile& profile);
// The folder that holds the game folders the launcher names itself (`instance_dir` of a
// profile with no folder of its own, the default one aside) in the current mode.
std::filesystem::path instances_dir(const ProfileStore& store);
// Makes the profile's game folder and answers it. The folder that holds the launcher's game
// folders is its own, reached beneath the application folder (a link there is replaced, never
// followed); the game folder itself is the player's.
Result<std::filesystem::path> make_game_folder(const ProfileStore& store, const Profile& profile);
// Turns a stored "auto" into Vanilla or Modded by the mods folder's content and saves it
// (a failed save is ignored; the resolution runs again next time). Never waits: while
// another holds the profiles, the file keeps "auto" until a later load.
void resolve_auto_variant(const ProfileStore& store, Profile& profile);

// Whether `a` comes before `b` in the profile list.
bool profile_before(const Profile& a, const Profile& b);

}  // namespace qelm::profiles
