#pragma once
// The profile operations behind the profile commands, on the store alone: creating,
// changing, copying and deleting profiles and preparing their game folders.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::profiles {

// Twelve lowercase hexadecimal digits of a fresh random UUID, not yet used by a file.
std::string new_profile_id(const ProfileStore& store);

Result<Profile> create_profile(const ProfileStore& store, ProfileInput input);
Result<Profile> update_profile(const ProfileStore& store, std::string_view id, ProfileInput input);
// Copies the regular files of a mods folder into another, made when missing; links and
// special files in the source are passed over, and so is the folder's lock file; whatever
// stands at a target's name is replaced, never written through. A missing source copies
// nothing.
Status copy_mods(const std::filesystem::path& from, const std::filesystem::path& to);
// A copy in its own game folder, with the regular files of the source's mods folder, copied
// under that folder's lock. Whole or not made: a source deleted before the copy is stored,
// by any process, answers `not_found` "That profile no longer exists" and leaves nothing.
Result<Profile> duplicate_profile(const ProfileStore& store, std::string_view id);
// For tests only; the launcher never sets them. `duplicate_profile` calls
// `copy_before_mods_lock` before it takes the source's mods folder's lock, and
// `copy_before_store` before it takes the profiles' lock it stores the copy under.
namespace test_seam {
inline std::function<void()> copy_before_mods_lock;
inline std::function<void()> copy_before_store;
}  // namespace test_seam
// Refuses the default profile, removes the managed game folder when asked, then the file, all
// under the profiles' lock and the game folder's mods lock. A game folder that another
// profile's game folder is, or lies in, is never removed: `conflict`, and nothing changes. Nor
// is one where a game of any process runs (it holds the folder's lock): `game_running`.
Status delete_profile(const ProfileStore& store, std::string_view id, bool delete_files);
// `conflict` "Close the game before deleting this profile".
AppError game_running();
// The profile's game folder, created when missing.
Result<std::filesystem::path> prepare_game_folder(const ProfileStore& store, std::string_view id);

}  // namespace qelm::profiles
