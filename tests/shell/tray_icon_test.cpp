#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/tray.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace qelm::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(TrayIcon, ItsFolderIsMadeAndTheIconWrittenWhole) {
    TempDir dir;
    auto icon = write_icon_file(dir / "run/app", "png bytes");
    ASSERT_TRUE(icon) << icon.error().debug();
    EXPECT_EQ(*icon, dir / "run/app/qelm-launcher.png");
    EXPECT_EQ(TempDir::read(*icon), "png bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "run/app"), fs::directory_iterator()), 1);
}

TEST(TrayIcon, WhateverIsPlantedAtItsNamesIsReplacedNeverWrittenThrough) {
    for (const char* name : {"qelm-launcher.png", "qelm-launcher.png.tmp"}) {
        for (const auto& p : test::planted_kinds) {
            SCOPED_TRACE(fmt::format("{} at {}", p.what, name));
            TempDir dir;
            auto outside = dir.write("outside", "keep");
            fs::create_directories(dir / "app");
            p.plant(dir / "app" / name, outside);

            auto icon = write_icon_file(dir / "app", "png bytes");
            ASSERT_TRUE(icon) << icon.error().debug();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*icon)));
            EXPECT_EQ(fs::hard_link_count(*icon), 1u);
            EXPECT_EQ(TempDir::read(*icon), "png bytes");
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "app/qelm-launcher.png.tmp")));
            EXPECT_EQ(TempDir::read(outside), "keep");
        }
    }
}

}  // namespace
}  // namespace qelm::shell
