/*
 * Tests write_icon_file, which makes an app-named folder under a runtime directory and writes the
 * tray icon there, returning its path. Anything planted at the icon's name, its ".tmp" name or the
 * folder itself must be replaced rather than followed. Files outside must stay unchanged.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "shell/tray.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(TrayIcon, ItsFolderIsMadeAndTheIconWrittenWhole) {
    TempDir dir;
    auto icon = write_icon_file(dir / "run", "png bytes");
    ASSERT_TRUE(icon) << icon.error().debug();
    EXPECT_EQ(*icon, dir / "run" / build::app_id / "qelm-launcher.png");
    EXPECT_EQ(TempDir::read(*icon), "png bytes");
    // Exactly one entry remains, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "run" / build::app_id), fs::directory_iterator()), 1);
}

TEST(TrayIcon, WhateverIsPlantedAtItsNamesIsReplacedNeverWrittenThrough) {
    for (const char* name : {"qelm-launcher.png", "qelm-launcher.png.tmp"}) {
        // Each planted kind puts something at the name that may lead to outside.
        for (const auto& p : test::planted_kinds) {
            SCOPED_TRACE(fmt::format("{} at {}", p.what, name));
            TempDir dir;
            auto outside = dir.write("outside", "keep");
            fs::path app = dir / "run" / build::app_id;
            fs::create_directories(app);
            p.plant(app / name, outside);

            auto icon = write_icon_file(dir / "run", "png bytes");
            ASSERT_TRUE(icon) << icon.error().debug();
            // The result must be a regular file, not a link, with a single hard link, and outside
            // must keep its text.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*icon)));
            EXPECT_EQ(fs::hard_link_count(*icon), 1u);
            EXPECT_EQ(TempDir::read(*icon), "png bytes");
            EXPECT_FALSE(fs::exists(fs::symlink_status(app / "qelm-launcher.png.tmp")));
            EXPECT_EQ(TempDir::read(outside), "keep");
        }
    }
}

TEST(TrayIcon, ALinkAtTheLaunchersRuntimeFolderIsReplacedNeverWrittenThrough) {
    struct Row {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& outside);
    } rows[] = {
        {"link to an outside folder",
         [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }},
        {"link to a missing folder",
         [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "gone", at); }},
        {"pipe", [](const fs::path& at, const fs::path&) { test::make_pipe(at); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir dir, elsewhere;
        elsewhere.write("qelm-launcher.png", "theirs");
        elsewhere.write("kept/file", "keep");
        // A snapshot taken before the call lets the test prove nothing there was touched,
        // including a file already named like the icon.
        const std::string before = test::tree_snapshot(elsewhere.path());
        fs::create_directories(dir / "run");
        // Here the app folder itself is a link or a pipe; afterwards it must be a real directory.
        r.plant(dir / "run" / build::app_id, elsewhere.path());

        auto icon = write_icon_file(dir / "run", "png bytes");
        ASSERT_TRUE(icon) << icon.error().debug();
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "run" / build::app_id)));
        EXPECT_EQ(TempDir::read(*icon), "png bytes");
        EXPECT_EQ(test::tree_snapshot(elsewhere.path()), before);
    }
}

}  // namespace
}  // namespace qelm::shell
