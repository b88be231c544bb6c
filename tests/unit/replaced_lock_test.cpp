// Every change that a lock of all processes guards checks, just before it lands, that the lock
// file it holds is still the one at the lock's name. Here a link is renamed over the lock file
// while the change is held (the test holds the lock first, and the change takes it again within
// that hold): each change fails as `io` naming the lock file, and nothing it would change has
// changed, not even for a moment.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/recording_handle.hpp"
#include "records/builds/index.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/input.hpp"
#include "records/profiles/store.hpp"
#include "support/profile_fixtures.hpp"
#include "support/tree_snapshot.hpp"
#include "workflows/mods/manage.hpp"
#include "workflows/profiles/manage.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

// Renames a link to nowhere over the lock file, as another hand might.
void replace(const fs::path& lock) {
    const fs::path link = lock.parent_path() / "planted";
    fs::create_symlink(lock.parent_path() / "nowhere", link);
    fs::rename(link, lock);
}

// Everything beneath `root` but the lock's own name, which the test replaced.
std::string all_but(const fs::path& root, const fs::path& lock) {
    std::istringstream lines(test::tree_snapshot(root));
    const std::string name = lock.lexically_relative(root).native();
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with(name + " ")) out += line + '\n';
    return out;
}

// A profile "P" with a game folder holding one mod, recorded in its index, and the locks the
// test holds as a change's holder.
struct Home : StoreFixture {
    std::string id;
    fs::path game, mods;
    app::RecordingHandle handle;
    std::optional<fsutil::FileLock> profiles_held;
    std::optional<mods::ModsDirLock> mods_held;
    std::optional<fsutil::LockHold> install_held;

    Home() {
        id = profiles::create_profile(store, profiles::ProfileInput{.name = "P"}).value().id;
        game = store.paths.instances_dir / id;
        mods = game / "mods";
        home.write((game / "saves" / "world").string(), "mine");
        home.write((mods / "alpha-1.0.qelmm").string(), test::mod_package("alpha", "1.0"));
        EXPECT_EQ(mods::list_installed(store, id).value().size(), 1u);
    }
};

enum class Guard { profiles, mods, install };

struct Row {
    const char* change;
    Guard guard;
    // Makes the change within the hold; `plan_began` says whether a plan's renames began.
    std::function<Status(Home&, bool& plan_began)> make;
};

TEST(ReplacedLock, EveryGuardedChangeFailsNamingTheLockFileAndChangesNothing) {
    const Row rows[] = {
        {"a profile's save", Guard::profiles,
         [](Home& h, bool&) -> Status {
             TRY(profiles::update_profile(h.store, h.id, profiles::ProfileInput{.name = "late"}));
             return {};
         }},
        {"a profile's removal", Guard::profiles,
         [](Home& h, bool&) { return profiles::delete_profile(h.store, h.id, false); }},
        {"a profile's removal with its files", Guard::profiles,
         [](Home& h, bool&) { return profiles::delete_profile(h.store, h.id, true); }},
        {"a profile's removal with its files, its mods folder's lock replaced", Guard::mods,
         [](Home& h, bool&) { return profiles::delete_profile(h.store, h.id, true); }},
        {"the mod index's save", Guard::mods, [](Home& h, bool&) { return mods::save_index(*h.mods_held, {}); }},
        {"a plan's journal", Guard::mods,
         [](Home& h, bool& plan_began) -> Status {
             std::vector<mods::PartFile> parts;
             parts.push_back(TRY(mods::PartFile::create(*h.mods_held, "beta-1.0.qelmm")));
             TRY(files::write_all(parts[0].fd(), test::mod_package("beta", "1.0"), parts[0].path()));
             // Its first rename comes only once its journal is written.
             mods::test_seam::plan_step = [&](std::size_t) -> Status {
                 plan_began = true;
                 return {};
             };
             Status put = mods::put_in_place(*h.mods_held, parts, {mods::load_index(h.mods)}, {});
             mods::test_seam::plan_step = nullptr;
             return put;
         }},
        {"a mod's removal", Guard::mods,
         [](Home& h, bool&) -> Status {
             TRY(mods::remove_mod(h.handle, h.store, h.id, "alpha", false));
             return {};
         }},
        {"an installed build's save", Guard::install,
         [](Home& h, bool&) {
             installer::InstalledBuild build;
             build.channel = "stable";
             build.version = "1.0";
             build.dir = h.store.paths.data_root / "builds" / "stable";
             return installer::save_installed_build(h.store.paths.data_root, "stable", build, *h.install_held);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        Home h;
        fs::path lock;
        switch (row.guard) {
            case Guard::profiles:
                lock = h.store.paths.app_dir / std::string(profiles::lock_file_name);
                h.profiles_held = profiles::lock_profiles(h.store).value();
                break;
            case Guard::mods:
                lock = h.mods / std::string(mods::lock_file_name);
                h.mods_held = mods::lock_mods_dir(h.mods).value();
                break;
            case Guard::install:
                lock = h.store.paths.data_root / ".qelm-install.lock";
                h.install_held = fsutil::lock_file_until(lock, h.store.paths.data_root,
                                                         std::chrono::steady_clock::now() + fsutil::lock_wait_limit)
                                     .value();
                ASSERT_TRUE(h.install_held);
                break;
        }
        const std::string before = all_but(h.home.path(), lock);
        replace(lock);

        bool plan_began = false;
        Status made = row.make(h, plan_began);
        ASSERT_FALSE(made) << "made under a lock file that was replaced";
        EXPECT_EQ(made.error().kind(), AppError::Kind::io) << made.error().debug();
        EXPECT_NE(made.error().text().find(lock.native()), std::string::npos) << made.error().debug();
        EXPECT_EQ(all_but(h.home.path(), lock), before);
        EXPECT_FALSE(plan_began) << "a plan's rename began";
    }
}

}  // namespace
}  // namespace qelm
