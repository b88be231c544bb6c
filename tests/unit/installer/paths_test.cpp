/*
 * Tests two installer path helpers. `safe_join` puts a manifest-supplied path under a base folder
 * or refuses it as an integrity error; the table pins both the joined path and the text shown on
 * refusal. `merge_asset_dir` copies a source tree into a destination. Its tests check that an
 * identical file is not rewritten, that the `tovrik_` filter tests file names while folders are
 * still walked, and that planted entries on either side are never written through.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/planted.hpp"
#include "support/temp_dir.hpp"
#include "systems/installer/paths.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

TEST(SafeJoin, RefusesPathsThatLeaveTheirFolder) {
    const fs::path base = "/data/builds/stable/1.0";
    struct Row {
        std::string in;
        std::optional<std::string> joined;  // none: refused with the shown text
        std::string shown;
    };
    // The shown text has backslashes turned into slashes, e.g. "\\etc\\passwd" is reported as
    // "/etc/passwd", so separators are unified before the check. Absolute paths, drive letters,
    // any colon, any ".." and a leading "." are refused. An inner ".", doubled separators and a
    // trailing separator are folded away instead.
    const Row rows[] = {
        {"", {}, ""},
        {"/etc/passwd", {}, "/etc/passwd"},
        {"\\etc\\passwd", {}, "/etc/passwd"},
        {"C:\\game\\qelm", {}, "C:/game/qelm"},
        {"a:b", {}, "a:b"},
        {"../up", {}, "../up"},
        {"lib/../../up", {}, "lib/../../up"},
        {"lib/..", {}, "lib/.."},
        {"./qelm", {}, "./qelm"},
        {"lib/./qelm", "/data/builds/stable/1.0/lib/qelm", ""},
        {"lib//qelm", "/data/builds/stable/1.0/lib/qelm", ""},
        {"lib\\qelm", "/data/builds/stable/1.0/lib/qelm", ""},
        {"lib/", "/data/builds/stable/1.0/lib", ""},
        {".hidden/x", "/data/builds/stable/1.0/.hidden/x", ""},
        {"qelm", "/data/builds/stable/1.0/qelm", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        // Each row is traced by its input, so a failing row names itself.
        auto r = safe_join(base, row.in);
        if (row.joined) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->string(), *row.joined);
        } else {
            ASSERT_FALSE(r);
            // Every refusal shares one kind and one message prefix; only the echoed path differs.
            EXPECT_EQ(r.error().kind(), AppError::Kind::integrity);
            EXPECT_EQ(r.error().text(), "unsafe path in manifest: " + row.shown);
        }
    }
    // Shared server files live under "shared/servers" of the data root.
    EXPECT_EQ(servers_dir("/data"), fs::path("/data/shared/servers"));
}

TEST(MergeAssetDir, CopiesWhatDiffersAndFiltersFilesOnly) {
    test::TempDir d;
    d.write("src/tovrik_a.png", "new-a");
    d.write("src/plain.png", "plain");
    d.write("src/sub/tovrik_b.png", "bbb");
    d.write("src/sub/other.txt", "other");
    d.write("src/tovrik_same.png", "same");
    d.write("src/tovrik_size.png", "longer bytes");
    d.write("dst/tovrik_a.png", "old-a");  // same size, other bytes: replaced
    d.write("dst/tovrik_same.png", "same");
    d.write("dst/tovrik_size.png", "short");
    d.write("dst/kept.txt", "kept");
    // An hour old, so a rewrite could not keep its time.
    const auto same_before = fs::last_write_time(d / "dst/tovrik_same.png") - std::chrono::hours(1);
    // Sets the identical file's time back an hour, so any rewrite would show as a newer time.
    fs::last_write_time(d / "dst/tovrik_same.png", same_before);

    // With the filter on, only files whose names start with `tovrik_` are copied, yet "sub" is
    // still entered. A file differing in size or only in bytes is replaced, while a destination
    // file absent from the source, `kept.txt`, is left in place.
    ASSERT_TRUE(merge_asset_dir(d / "src", d / "dst", true));
    EXPECT_EQ(test::TempDir::read(d / "dst/tovrik_a.png"), "new-a");
    EXPECT_EQ(test::TempDir::read(d / "dst/tovrik_size.png"), "longer bytes");
    EXPECT_EQ(test::TempDir::read(d / "dst/sub/tovrik_b.png"), "bbb");
    EXPECT_FALSE(fs::exists(d / "dst/plain.png"));
    EXPECT_FALSE(fs::exists(d / "dst/sub/other.txt"));
    EXPECT_EQ(test::TempDir::read(d / "dst/kept.txt"), "kept");
    // An unchanged time proves equal content was skipped rather than copied over.
    EXPECT_EQ(fs::last_write_time(d / "dst/tovrik_same.png"), same_before);

    // With the filter off every file is copied, subfolders included, into a destination that did
    // not exist beforehand.
    ASSERT_TRUE(merge_asset_dir(d / "src", d / "all", false));
    EXPECT_EQ(test::TempDir::read(d / "all/sub/other.txt"), "other");
    // A missing source folder is a failure, not an empty merge.
    EXPECT_FALSE(merge_asset_dir(d / "missing", d / "dst", false));
}

TEST(MergeAssetDir, NothingPlantedOnEitherSideIsFollowedOrWaitedOn) {
    // Repeats the merge once for each kind of entry the support code can plant, each in a fresh
    // folder.
    for (const auto& kind : test::planted_kinds) {
        SCOPED_TRACE(kind.what);
        test::TempDir d;
        const fs::path outside = d.write("outside", "keep");
        d.write("src/tovrik_a.png", "new-a");
        fs::create_directories(d / "dst");
        // The destination's matching name and an extra source name both become plants aimed at a
        // file outside the folders.
        kind.plant(d / "dst/tovrik_a.png", outside);
        kind.plant(d / "src/tovrik_planted.png", outside);
        ASSERT_TRUE(merge_asset_dir(d / "src", d / "dst", true));
        // The outside file keeps its bytes, so nothing was written through the plant.
        EXPECT_EQ(test::TempDir::read(outside), "keep");
        // `symlink_status` does not follow links, so this proves the plant was replaced by a real
        // file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "dst/tovrik_a.png")));
        EXPECT_EQ(test::TempDir::read(d / "dst/tovrik_a.png"), "new-a");
        if (std::string_view(kind.what) != "hard link") {  // a regular file of its own in the source
            // Any other planted source entry is skipped, not carried into the destination.
            EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dst/tovrik_planted.png")));
        }
    }
}

}  // namespace
}  // namespace qelm::installer
