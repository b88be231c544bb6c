/*
 * These tests cover the opener that hands a URL to a desktop handler, and the rules deciding which
 * paths the app may open. A small shell script stands in for the handler and records its
 * arguments, which `wait_for_file` then polls for. The `Roots` fixture starts a test app and
 * checks managed paths against the data root, the app directory, extra roots, symlinks and each
 * profile's game folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "commands/app.hpp"
#include "platform/opener.hpp"
#include "support/test_app.hpp"
#include "workflows/profiles/manage.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// A stand-in for the desktop's handler that writes the arguments it got to a file.
fs::path recording_handler(const TempDir& dir, const fs::path& record) {
    // Each argument goes on its own line into a ".tmp" file, which is then renamed, so the poller
    // never reads a half-written record.
    fs::path shim = dir.write("bin/handler", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" +
                                                 record.string() + ".tmp\" \"" + record.string() + "\"\n");
    ::chmod(shim.c_str(), 0755);
    return shim;
}

std::string wait_for_file(const fs::path& p) {
    // Polls up to 200 times at 50 ms, about 10 s in all; the placeholder text makes a timeout show
    // up in the failure message.
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p) ? TempDir::read(p) : std::string("<nothing opened>");
}

TEST(Opener, StartsTheHandlerWithOneArgumentAndNoShell) {
    TempDir dir;
    fs::path record = dir / "opened.txt";
    fs::path handler = recording_handler(dir, record);
    // A space, a semicolon and a `$(...)` substitution: if any shell parsed this text, the record
    // would be split and "pwned" would be created.
    std::string tricky = "https://example.com/a b;$(touch " + (dir / "pwned").string() + ")";
    ASSERT_TRUE(opener::open(tricky, handler.c_str()));
    // Exactly one line means exactly one argument reached the handler.
    EXPECT_EQ(wait_for_file(record), tricky + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Opener, AHandlerThatCannotStartIsAnInternalError) {
    auto r = opener::open("https://example.com/", "/nonexistent/xdg-open");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    // The message names the handler that failed to start.
    EXPECT_NE(r.error().text().find("xdg-open"), std::string::npos) << r.error().text();
    // A text that a handler would read as an option is never passed on.
    EXPECT_FALSE(opener::open("--help", "/bin/true"));
}

struct Roots : ::testing::Test {
    TestApp app;
    void SetUp() override { ASSERT_TRUE(app.start()); }
    DataPaths& paths() { return app.st->paths; }
};

// "extra/ab" is a root but "extra/abc" is not, because roots match whole path components. Paths
// are resolved first, so links that lead outside the roots, paths that don't exist and an empty
// path are all refused.
TEST_F(Roots, PathsAreManagedByWholeComponentsAfterLinksAreResolved) {
    const TempDir& d = app.dir();
    fs::create_directories(d / "outside");
    d.write("outside/secret.txt", "x");
    fs::create_directories(paths().data_root / "builds" / "b1");
    d.write("extra/ab/file.txt", "x");
    d.write("extra/abc/file.txt", "x");
    fs::create_symlink(d / "outside", paths().data_root / "escape");
    fs::create_symlink(d / "outside" / "secret.txt", paths().app_dir / "secret-link");

    std::vector<fs::path> extra{d / "extra" / "ab"};
    auto managed = [&](const fs::path& p) { return commands::app::is_managed_path(paths(), p, extra); };
    EXPECT_TRUE(managed(paths().app_dir));
    EXPECT_TRUE(managed(paths().data_root / "builds" / "b1"));
    EXPECT_TRUE(managed(paths().data_root / "builds" / ".." / "builds"));
    EXPECT_TRUE(managed(d / "extra" / "ab" / "file.txt"));
    EXPECT_FALSE(managed(d / "extra" / "abc" / "file.txt"));
    EXPECT_FALSE(managed(paths().data_root / "escape"));
    EXPECT_FALSE(managed(paths().data_root / "escape" / "secret.txt"));
    EXPECT_FALSE(managed(paths().app_dir / "secret-link"));
    EXPECT_FALSE(managed(paths().data_root / ".." / ".." / "outside"));
    EXPECT_FALSE(managed(paths().data_root / "missing"));
    EXPECT_FALSE(managed(""));
    // The answer is the resolved path, which is what gets opened.
    EXPECT_EQ(commands::app::managed_path(paths(), paths().data_root / "builds" / ".." / "builds", extra),
              fs::canonical(paths().data_root / "builds"));
}

TEST_F(Roots, EveryProfilesGameFolderIsARootWhileTheProfileExists) {
    fs::path elsewhere = app.dir() / "games" / "custom";
    profiles::ProfileInput input;
    input.name = "Custom";
    input.game_dir = elsewhere.string();
    auto created = profiles::create_profile(app.st->profiles, input);
    ASSERT_TRUE(created) << created.error().debug();
    // The default game folder comes first, then each profile's own folder.
    auto dirs = commands::app::instance_dirs(app.st->profiles);
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], paths().default_game_dir);  // "default" comes first
    EXPECT_EQ(dirs[1], elsewhere);

    fs::create_directories(elsewhere / "logs");
    EXPECT_TRUE(commands::app::is_managed_path(paths(), elsewhere / "logs", dirs));
    ASSERT_TRUE(profiles::delete_profile(app.st->profiles, created->id, false));
    // Once the profile is deleted, the recomputed list no longer makes its folder a root.
    EXPECT_FALSE(commands::app::is_managed_path(paths(), elsewhere / "logs", commands::app::instance_dirs(app.st->profiles)));
}

}  // namespace
}  // namespace qelm::test
