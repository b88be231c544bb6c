#include <gtest/gtest.h>

#include <fstream>

#include "records/datadir/location.hpp"
#include "state/state.hpp"
#include "support/test_app.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// A launcher run whose data folder another process has moved away: the pointer names another
// folder now.
struct MovedAway : ::testing::Test {
    TestApp app;
    fs::path root, lock;
    void SetUp() override {
        ASSERT_TRUE(app.start());
        root = app.st->paths.data_root;
        lock = root / datadir::install_lock_file;
        fs::create_directories(app.dir() / "moved");
        ASSERT_TRUE(datadir::write_location(app.app_dir() / datadir::location_file, app.dir() / "moved"));
    }
    // Both ways to take the lock; each must be refused.
    void expect_refused() {
        const AppError moved = AppError::conflict("The data folder was moved - restart the launcher");
        auto tried = app.st->install_lock.try_lock(app.st->paths);
        ASSERT_FALSE(tried);
        EXPECT_EQ(tried.error(), moved);
        auto waited = app.st->install_lock.lock(app.st->paths);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), moved);
    }
};

// Whatever the move left of the old folder, the install lock writes nothing there: a folder that
// is gone stays gone, a lock file it had to make goes again, and a folder that holds the player's
// files keeps them.
TEST_F(MovedAway, TheInstallLockOfTheOldFolderIsRefusedAndLeavesNothingThere) {
    fs::remove_all(root);
    expect_refused();
    EXPECT_FALSE(fs::exists(root));

    fs::create_directories(root);
    expect_refused();
    EXPECT_FALSE(fs::exists(root)) << "the lock file made there was left, or the empty folder";

    fs::create_directories(root);
    std::ofstream(root / "mine.txt") << "the player's";
    expect_refused();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(TempDir::read(root / "mine.txt"), "the player's");

    // Refused, the lock is free again for a run whose pointer names its folder.
    ASSERT_TRUE(datadir::write_location(app.app_dir() / datadir::location_file, root));
    auto again = app.st->install_lock.try_lock(app.st->paths);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->has_value());
}

// A data folder the player removed while the pointer still names it is made again, as a start
// makes it, and the install goes on.
TEST(InstallLock, ADataFolderRemovedWhileThePointerNamesItIsMadeAgain) {
    TestApp app;
    ASSERT_TRUE(app.start());
    fs::remove_all(app.st->paths.data_root);
    auto held = app.st->install_lock.try_lock(app.st->paths);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(held->has_value());
    EXPECT_TRUE(fs::is_regular_file(app.st->paths.data_root / datadir::install_lock_file));
}

// A pointer that cannot be read (removed or damaged by another hand) leaves the data folder
// unknown until the next start chooses it: no install goes on, and the folder, which may still be
// the data folder, keeps what it holds, its lock file too.
TEST(InstallLock, APointerThatCannotBeReadRefusesItAndLeavesTheFolderAsItIs) {
    TestApp app;
    ASSERT_TRUE(app.start());
    const fs::path pointer = app.app_dir() / datadir::location_file;
    ASSERT_TRUE(app.st->install_lock.try_lock(app.st->paths).value().has_value());  // made its lock file
    for (const char* damage : {"removed", "damaged"}) {
        SCOPED_TRACE(damage);
        fs::remove(pointer);
        if (std::string_view(damage) == "damaged") std::ofstream(pointer) << "{\"path\": ";
        auto tried = app.st->install_lock.try_lock(app.st->paths);
        ASSERT_FALSE(tried);
        EXPECT_EQ(tried.error().kind(), AppError::Kind::io);
        EXPECT_NE(tried.error().text().find(pointer.native()), std::string::npos) << tried.error().text();
        EXPECT_TRUE(fs::is_regular_file(app.st->paths.data_root / datadir::install_lock_file));
    }
}

}  // namespace
}  // namespace qelm::test
