/*
 * Checks that writers name the file they could not write when the disk is full, and that an
 * extraction which runs out of space removes its staging folder. The fixture mounts a 64 KiB tmpfs
 * inside a temporary folder, makes the folders the tests write into, then fills every remaining
 * block with one file until a write fails with ENOSPC. Tear-down detaches the mount. Where mount
 * is refused, each test is skipped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/zip.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "support/temp_dir.hpp"
#include "systems/installer/resources.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// A small file system of its own, filled to the last block, so every write into it fails as on
// a full disk.
struct FullDisk : ::testing::Test {
    TempDir dir;
    fs::path disk = dir / "disk";
    // Tells TearDown whether there is a mount to detach; a SetUp that skipped before mounting
    // leaves it false.
    bool mounted = false;

    void SetUp() override {
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "), so no disk can be filled: run the tests as root where mount is permitted";
        mounted = true;
        // Made before the filler takes the last block, so each row's parent folder exists and its
        // write fails at its own file.
        for (const char* folder : {"app", "cache", "builds/stable"}) fs::create_directories(disk / folder);
        int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks until a write returns 0 or -1. errno is saved before close,
        // which could change it.
        while (::write(fd, block.data(), block.size()) > 0) {}
        const int filled = errno;
        ::close(fd);
        // Only ENOSPC shows the disk is full; any other failure would give the later errors a
        // different cause.
        ASSERT_EQ(filled, ENOSPC);
    }
    void TearDown() override {
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }
};

TEST_F(FullDisk, EveryWriterNamesTheFileItCouldNotWrite) {
    const fs::path source = dir.write("source.bin", std::string(10000, 's'));
    struct Row {
        const char* what;
        fs::path file;
        std::function<Status(const fs::path&)> write;
    };
    // Three writers: an atomic JSON save, a whole-file write and a copy of a 10,000-byte source.
    // Each must fail with "No space left on device" and the path of its own target.
    const Row rows[] = {
        {"a JSON document", disk / "app" / "settings.json",
         [](const fs::path& f) {
             return fsutil::write_json_atomic(f, json::Value{{"ui_scale", 110}}, fsutil::max_document_bytes);
         }},
        {"a whole file", disk / "cache" / "news.json", [](const fs::path& f) { return files::write_file(f, "{}"); }},
        {"a copy", disk / "builds" / "stable" / "client.jar",
         [&](const fs::path& f) -> Status {
             TRY(fsutil::copy_file(source, f));
             return {};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = row.write(row.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "File error: " + row.file.native() + ": No space left on device");
    }
}

// An extraction whose files no longer fit takes back its staging folder.
TEST_F(FullDisk, AnExtractionThatRunsOutOfSpaceLeavesNoStagingFolder) {
    zip::Writer w;
    w.add("assets/big.bin", std::string(1 << 20, 'r'));
    const fs::path jar = dir.write("client.jar", w.finish().value());
    const fs::path resources = disk / "builds" / "stable" / "resources";
    files::add_own_root(disk);
    // The jar holds a 1 MiB entry, far more than the filled 64 KiB disk can take, so extraction
    // must fail partway.
    auto r = installer::extract_vanilla_resources(jar, resources, "2:x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io) << r.error().debug();
    // The staging folder sits beside the destination with ".partial" added to its name, and it
    // must be gone after the failure.
    EXPECT_FALSE(fs::exists(disk / "builds" / "stable" / "resources.partial"));
}

}  // namespace
}  // namespace qelm::test
