#include "core/lib/process_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace qelm::lib {
namespace {

namespace fs = std::filesystem;

// The kernel's " (deleted)" is taken off only where it marks a file that is gone from its
// name; a name that leads to the running file is kept, however it ends.
TEST(ExecutablePath, TheKernelsDeletedMarkNamesTheLaunchersOwnPathOnlyWhenItsFileIsGone) {
    test::TempDir d;
    const fs::path running = d.write("running", "the running launcher");
    d.write("launcher", "its replacement");
    fs::create_hard_link(running, d / "odd (deleted)");
    d.write("other (deleted)", "a replacement of a file really named so");
    struct stat self {};
    ASSERT_EQ(::stat(running.c_str(), &self), 0);
    struct Row {
        const char* what;
        const char* named;
        std::optional<const char*> own;
    };
    const Row rows[] = {
        {"the running file at its name", "running", "running"},
        {"replaced since the start", "launcher (deleted)", "launcher"},
        {"really named with the mark", "odd (deleted)", "odd (deleted)"},
        {"really named with the mark, then replaced", "other (deleted) (deleted)", "other (deleted)"},
        {"removed, nothing in its place", "gone (deleted)", std::nullopt},
        {"another file at a name without the mark", "launcher", "launcher"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto own = executable_path(d / row.named, self.st_dev, self.st_ino);
        EXPECT_EQ(own, row.own ? std::optional<fs::path>(d / *row.own) : std::nullopt);
    }
}

}  // namespace
}  // namespace qelm::lib
