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

// APPIMAGE names the launcher's own file only where the running program lies inside the
// AppImage's mount (APPDIR) and APPIMAGE is a regular file; one an AppImage's runtime handed
// down to this process through another program names that other program.
TEST(OwnAppImage, OnlyTheAppImageThisProgramRunsFromIsTheLaunchersOwnFile) {
    test::TempDir d;
    // As the kernel names the running program: links resolved.
    const fs::path exe = fs::canonical(d.write("mount/usr/bin/qelm-launcher", "the running launcher"));
    const fs::path appimage = d.write("Qelm.AppImage", "the AppImage");
    d.write("other-mount/usr/bin/terminal", "another AppImage's program");
    fs::create_directories(d / "moun");
    fs::create_directories(d / "Folder.AppImage");
    fs::create_directory_symlink(d / "mount", d / "mount-link");
    struct Row {
        const char* what;
        std::optional<fs::path> appimage, appdir, executable;
        bool own;
    };
    const Row rows[] = {
        {"run from its mount", appimage, d / "mount", exe, true},
        {"its mount named through a link", appimage, d / "mount-link", exe, true},
        {"no APPDIR", appimage, std::nullopt, exe, false},
        {"another AppImage's mount", appimage, d / "other-mount", exe, false},
        {"a mount whose name the program's folder only begins with", appimage, d / "moun", exe, false},
        {"APPDIR the program itself", appimage, exe, exe, false},
        {"APPDIR that is not there", appimage, d / "gone", exe, false},
        {"APPIMAGE a folder", d / "Folder.AppImage", d / "mount", exe, false},
        {"APPIMAGE not there", d / "gone.AppImage", d / "mount", exe, false},
        {"no APPIMAGE", std::nullopt, d / "mount", exe, false},
        {"the running program unknown", appimage, d / "mount", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto own = own_appimage(row.appimage ? row.appimage->c_str() : nullptr,
                                row.appdir ? row.appdir->c_str() : nullptr, row.executable);
        EXPECT_EQ(own, row.own ? row.appimage : std::nullopt);
    }
    EXPECT_EQ(own_appimage("", (d / "mount").c_str(), exe), std::nullopt);
    EXPECT_EQ(own_appimage(appimage.c_str(), "", exe), std::nullopt);
}

// A login entry of an installed launcher names its command, never its file in the library folder.
TEST(InstalledCommand, OnlyTheInstalledLayoutsRunnableCommandStandsForTheProgram) {
    test::TempDir d;
    const auto runnable = [&](const char* rel) {
        fs::path p = d.write(rel, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return p;
    };
    runnable("usr/lib/qelm-launcher/qelm-launcher");
    runnable("usr/bin/qelm-launcher");
    runnable("opt/lib/qelm-launcher/qelm-launcher");
    d.write("opt/bin/qelm-launcher", "not runnable");
    runnable("build/qelm-launcher");
    runnable("usr/lib/other/qelm-launcher");
    runnable("usr/bin/other");
    runnable("local/lib/qelm-launcher/qelm-launcher");
    fs::create_directories(d / "local/bin/qelm-launcher");
    struct Row {
        const char* program;
        std::optional<const char*> command;
    };
    const Row rows[] = {
        {"usr/lib/qelm-launcher/qelm-launcher", "usr/bin/qelm-launcher"},
        {"opt/lib/qelm-launcher/qelm-launcher", std::nullopt},  // its command is not runnable
        {"local/lib/qelm-launcher/qelm-launcher", std::nullopt},  // a folder stands there
        {"build/qelm-launcher", std::nullopt},
        {"usr/lib/other/qelm-launcher", std::nullopt},  // not a folder of its own name
        {"usr/bin/qelm-launcher", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        EXPECT_EQ(installed_command(d / row.program),
                  row.command ? std::optional<fs::path>(d / *row.command) : std::nullopt);
    }
}

// The settings say who updates a package install: the system's packages only where its package
// put its repository's keyring beside the program.
TEST(RepositoryKeyring, OnlyTheInstalledLayoutsOwnKeyringNamesTheRepository) {
    test::TempDir d;
    d.write("usr/lib/qelm-launcher/qelm-launcher", "program");
    d.write("usr/share/keyrings/qelm-launcher-archive-keyring.pgp", "certificate");
    d.write("opt/lib/qelm-launcher/qelm-launcher", "program");  // a package that names no repository
    d.write("local/lib/qelm-launcher/qelm-launcher", "program");
    fs::create_directories(d / "local/share/keyrings/qelm-launcher-archive-keyring.pgp");
    d.write("srv/lib/qelm-launcher/qelm-launcher", "program");
    d.write("srv/share/keyrings/other-archive-keyring.pgp", "another package's certificate");
    d.write("build/qelm-launcher", "program");
    d.write("share/keyrings/qelm-launcher-archive-keyring.pgp", "certificate");
    struct Row {
        const char* program;
        std::optional<const char*> keyring;
    };
    const Row rows[] = {
        {"usr/lib/qelm-launcher/qelm-launcher", "usr/share/keyrings/qelm-launcher-archive-keyring.pgp"},
        {"opt/lib/qelm-launcher/qelm-launcher", std::nullopt},
        {"local/lib/qelm-launcher/qelm-launcher", std::nullopt},  // a folder stands there
        {"srv/lib/qelm-launcher/qelm-launcher", std::nullopt},  // only another name's
        {"build/qelm-launcher", std::nullopt},  // not installed, whatever lies above
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        EXPECT_EQ(repository_keyring(d / row.program),
                  row.keyring ? std::optional<fs::path>(d / *row.keyring) : std::nullopt);
    }
}

}  // namespace
}  // namespace qelm::lib
