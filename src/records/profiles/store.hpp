#pragma once
// Finding, listing and ordering profiles, the always-present default profile, and the
// game folder of each profile. Nothing is cached: every call reads the files as they are.
// A stored profile's id is its file's name: a file that holds another id, or none, is damaged.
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
// this one lock of the profiles, which qelm-cli beside the launcher honours too, and so does
// the making of a game folder. Waits for it at most the store's `lock_wait`, then fails as
// `conflict`. The thread that holds it may take it again. Its first take settles what a
// deletion killed before its end set aside (`sweep_set_aside`).
//
// Locks are taken in one order, in every process: the profiles' lock, then a mods folder's
// lock (`mods::lock_mods_dir`). A deletion holds both while it removes a game folder; nothing
// that holds a mods folder's lock waits for the profiles' (a reading only looks whether it is
// free), so no two changes ever wait for each other.
Result<fsutil::FileLock> lock_profiles(const ProfileStore& store);
// `conflict` "Profiles are being changed - try again in a moment": the profiles' lock, or a game
// folder's, held past its wait by another.
AppError profiles_busy();
// The same for a change of one stored profile: `not_found` "That profile no longer exists"
// before any lock file is made where it is not stored, and again under the lock where it went
// meanwhile. The default profile always counts as stored.
Result<fsutil::FileLock> lock_profile(const ProfileStore& store, std::string_view id);
// Under the profiles' lock, just before a change lands: stores the default profile where none
// is stored (or only one that cannot be read, kept aside first), the one a reading answered
// unsaved. So a change that is refused writes nothing.
Status store_default_first(const ProfileStore& store, const fsutil::FileLock& held);

// A game folder out of its place in the folder of game folders: "<id>.<12 hex>.removing", a name
// no profile's folder has. A deletion renames the game folder so before it removes the profile,
// and removes it last, so a kill leaves the profile whole or gone; a copy fills its game folder
// so, locked while it does, and puts it in its place once its profile is stored.
inline constexpr fsutil::TaggedName removing_name{6, ".removing"};
// Under the profiles' lock (whose holder is the only one that sets a game folder aside): in the
// launcher's folder of game folders of the current mode, and only by `removing_name`, a folder
// whose profile is still stored goes back in its place, one whose profile is gone (or not stored
// yet) is removed unless a copy that lives still holds its lock.
void sweep_set_aside(const ProfileStore& store);
// A reading's settling of the same: where it finds a folder set aside, it sweeps as above while
// it has the profiles' lock at once, never waiting, so what it then reads is no deletion killed
// half done; a live deletion's folder is left as found, and where nothing is set aside nothing
// is made, no lock file either.
void settle_set_aside(const ProfileStore& store);

// The profile with that id, its "auto" variant resolved. A lookup never waits for the lock and
// makes nothing: a "default" that is missing or damaged is answered fresh, as `list_profiles`
// answers it, and stored by the change that goes on from it as that change lands
// (`store_default_first`), so no damaged default ever stops a change.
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
// Every readable profile, the default one included, in display order. A reading: it never
// waits for the profiles' lock and writes nothing, whatever lock file stands and whether the
// folder can be written or not. Where no readable default profile is stored, a fresh one is
// answered, and the next change of the profiles stores it (`store_default_first`).
Result<std::vector<Profile>> list_profiles(const ProfileStore& store);
// The profiles `list_profiles` answers, in no order, handed to `visit` one at a time as each is
// read, so a listing need never hold them all.
Status visit_profiles(const ProfileStore& store, const std::function<void(Profile)>& visit);
// The profile's game folder; named only, never created.
std::filesystem::path instance_dir(const ProfileStore& store, const Profile& profile);
// The folder that holds the game folders the launcher names itself (`instance_dir` of a
// profile with no folder of its own, the default one aside) in the current mode.
std::filesystem::path instances_dir(const ProfileStore& store);
// Makes the profile's game folder, and the folder `inside` it when one is given, and answers
// the one made last. The folder that holds the launcher's game folders is its own, reached
// beneath the application folder (a link there is replaced, never followed); the game folder
// itself is the player's. Made under the profiles' lock and only while the profile is stored
// (the default one always counts as stored), else `not_found` "That profile no longer
// exists": a deletion removes the game folder under that lock, so it never meets a folder
// made meanwhile, and none is made again for a profile gone.
Result<std::filesystem::path> make_game_folder(const ProfileStore& store, const Profile& profile,
                                               const std::filesystem::path& inside = {});
// Turns an "auto" variant into Vanilla or Modded by the mods folder's content, in memory: a
// reading writes nothing, and the next change of the profile stores what it resolved.
void resolve_auto_variant(const ProfileStore& store, Profile& profile);

// Whether `a` comes before `b` in the profile list.
bool profile_before(const Profile& a, const Profile& b);

}  // namespace qelm::profiles
