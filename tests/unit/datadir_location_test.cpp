/*
 * Tests for where the launcher keeps its data. resolve_data_paths finds the application folder
 * from XDG_DATA_HOME, HOME or the user database. It then takes the data root from a usable pointer
 * file, or from an existing installation's application folder, or from a writable, unprotected
 * portable folder beside the executable, and otherwise falls back to the application folder,
 * writing the pointer file when it chose. Anything in the way of the pointer or a folder is moved
 * aside under a ".bad-" name. Further tests cover check_data_root, write_location, probe_writable,
 * the protected-location comparison and free_space read from df output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "platform/json.hpp"
#include "records/datadir/location.hpp"
#include "support/test_app.hpp"

namespace qelm::datadir {
namespace {

using test::env_of;
using test::TempDir;

// A temporary home with an executable path; the executable itself need not exist.
struct Home {
    // Each Home owns its own temporary tree, so tests never share a pointer file or folders.
    TempDir dir;
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_DATA_HOME", (dir / "xdg").string()}};
    // Optional so a test can drop it; the bin folder does not exist until a resolve creates the
    // portable folder.
    std::optional<fs::path> exe = dir / "bin" / "qelm";

    LocateInput input() const {
        LocateInput in;
        in.env = env_of(vars);
        in.exe = exe;
        // The user database finds no home, so only the variables decide it unless a test replaces
        // this.
        in.passwd_home = [] { return std::optional<fs::path>(); };
        return in;
    }
    fs::path app_dir() const { return dir / "xdg" / build::app_id; }
    fs::path pointer() const { return app_dir() / location_file; }
    std::string pointer_path() const {
        // Reads the "path" key of the pointer file on disk and fails the test if the file is not
        // JSON.
        return json::parse(TempDir::read(pointer())).value()["path"].get<std::string>();
    }
    Result<DataPaths> resolve() const { return resolve_data_paths(input()); }
};

// On a first start the root is bin/QelmClient-data: the pointer is written with two-space
// indentation and the probe file is removed; builds, shared and cache follow the root, profiles
// and instances stay in the application folder, and the default game folder is not created.
TEST(DataRoot, FirstStartUsesAPortableFolderBesideTheExecutable) {
    Home h;
    DataPaths p = h.resolve().value();
    fs::path root = h.dir / "bin" / "QelmClient-data";
    EXPECT_EQ(p.app_dir, h.app_dir());
    EXPECT_EQ(p.data_root, root);
    EXPECT_EQ(h.pointer_path(), root.string());
    EXPECT_EQ(TempDir::read(h.pointer()), "{\n  \"path\": \"" + root.string() + "\"\n}");
    EXPECT_FALSE(fs::exists(root / ".qelm-write-test"));

    EXPECT_EQ(p.builds_dir, root / "builds");
    EXPECT_EQ(p.assets_dir, root / "shared" / "assets");
    EXPECT_EQ(p.versions_dir, root / "shared" / "versions");
    EXPECT_EQ(p.cache_dir, root / "cache");
    EXPECT_EQ(p.profiles_dir, h.app_dir() / "profiles");
    EXPECT_EQ(p.instances_dir, h.app_dir() / "instances");
    EXPECT_EQ(p.default_game_dir, h.dir / "xdg" / ".qelmclient");
    for (const fs::path& d : {p.app_dir, p.data_root, p.builds_dir, p.assets_dir, p.versions_dir, p.profiles_dir,
                              p.instances_dir, p.cache_dir})
        EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_FALSE(fs::exists(p.default_game_dir));

    // The next start follows the pointer, whatever now lies beside the executable.
    h.exe = h.dir / "elsewhere" / "qelm";
    EXPECT_EQ(h.resolve().value().data_root, root);
    EXPECT_FALSE(fs::exists(h.dir / "elsewhere"));
}

// The executable's folder lies below a regular file, so the probe fails: the application folder
// becomes the root, the pointer names it, and builds is created there.
TEST(DataRoot, UnwritableExecutableFolderFallsBackToTheApplicationFolder) {
    Home h;
    // A regular file where the executable's folder would be: nothing can be made below it.
    h.dir.write("blocked", "");
    h.exe = h.dir / "blocked" / "qelm";
    DataPaths p = h.resolve().value();
    EXPECT_EQ(p.data_root, h.app_dir());
    EXPECT_EQ(h.pointer_path(), h.app_dir().string());
    EXPECT_TRUE(fs::is_directory(h.app_dir() / "builds"));
}

// The probe fails because its file name is taken by a folder; the existing portable folder is left
// in place but not used.
TEST(DataRoot, ExistingPortableFolderThatFailsTheProbeIsKept) {
    Home h;
    // A folder in the probe file's place makes the write fail, also for root.
    fs::create_directories(h.dir / "bin" / "QelmClient-data" / ".qelm-write-test");
    EXPECT_EQ(h.resolve().value().data_root, h.app_dir());
    EXPECT_TRUE(fs::is_directory(h.dir / "bin" / "QelmClient-data"));
}

TEST(DataRoot, NoExecutablePathOrAProtectedOneUsesTheApplicationFolder) {
    Home h;
    // Without an executable path there is no portable candidate at all.
    h.exe.reset();
    EXPECT_EQ(h.resolve().value().data_root, h.app_dir());

    Home p;
    // The variable differs from the real folder in case ("BIN" against "bin") and has a trailing
    // slash, yet still protects it, and no portable folder is made.
    p.vars["ProgramFiles"] = (p.dir / "BIN").string() + "/";
    EXPECT_EQ(p.resolve().value().data_root, p.app_dir());
    EXPECT_FALSE(fs::exists(p.dir / "bin" / "QelmClient-data"));
}

// An installed.json file, or a builds folder with any content, marks an existing installation
// whose application folder stays the root; an empty builds folder or an installed.json that is a
// folder does not count.
TEST(DataRoot, AnExistingInstallationKeepsTheApplicationFolder) {
    {
        Home h;
        h.dir.write((fs::path("xdg") / build::app_id / "installed.json").string(), "{}");
        EXPECT_EQ(h.resolve().value().data_root, h.app_dir());
        EXPECT_EQ(h.pointer_path(), h.app_dir().string());
        EXPECT_FALSE(fs::exists(h.dir / "bin"));
    }
    {
        Home h;
        h.dir.write((fs::path("xdg") / build::app_id / "builds" / "stable" / "x").string(), "");
        EXPECT_EQ(h.resolve().value().data_root, h.app_dir());
    }
    {
        Home h;  // an empty builds folder does not count
        fs::create_directories(h.app_dir() / "builds");
        EXPECT_EQ(h.resolve().value().data_root, h.dir / "bin" / "QelmClient-data");
    }
    {
        Home h;  // installed.json must be a file
        fs::create_directories(h.app_dir() / "installed.json");
        EXPECT_EQ(h.resolve().value().data_root, h.dir / "bin" / "QelmClient-data");
    }
}

// An absolute path is followed and its subfolders are made below it; unknown keys are tolerated,
// and the file is left exactly as written.
TEST(DataRoot, PointerFileNamingAnAbsoluteFolder) {
    Home h;
    fs::path target = h.dir / "games" / "deep" / "data";
    std::string text = R"({"note": [1], "path": ")" + target.string() + "\"}";
    h.dir.write((fs::path("xdg") / build::app_id / "data_location.json").string(), text);
    DataPaths p = h.resolve().value();
    EXPECT_EQ(p.data_root, target);
    EXPECT_TRUE(fs::is_directory(target / "shared" / "assets"));
    EXPECT_EQ(TempDir::read(h.pointer()), text);  // never rewritten at start
    EXPECT_FALSE(fs::exists(h.dir / "bin"));

    // A folder that cannot be made gives the application folder for this start only.
    h.dir.write("file", "");
    // The named folder cannot be made below a file, so this start uses the application folder, and
    // the pointer keeps naming the unreachable folder.
    std::string blocked = R"({"path": ")" + (h.dir / "file" / "data").string() + "\"}";
    h.dir.write((fs::path("xdg") / build::app_id / "data_location.json").string(), blocked);
    EXPECT_EQ(h.resolve().value().data_root, h.app_dir());
    EXPECT_EQ(TempDir::read(h.pointer()), blocked);
}

TEST(DataRoot, UnusablePointerFilesAreIgnoredAndRewritten) {
    // Each is unusable: empty, relative, a duplicate key, no path key, a non-string, trailing
    // text, not JSON, or an array; each is replaced by a pointer to the portable folder.
    const char* cases[] = {
        R"({"path": ""})",
        R"({"path": "relative/data"})",
        R"({"path": "/a", "path": "/b"})",
        R"({"other": "/a"})",
        R"({"path": 5})",
        R"({"path": "/a"} trailing)",
        "not json",
        R"(["/a"])",
    };
    for (const char* text : cases) {
        Home h;
        h.dir.write((fs::path("xdg") / build::app_id / "data_location.json").string(), text);
        EXPECT_EQ(h.resolve().value().data_root, h.dir / "bin" / "QelmClient-data") << text;
        EXPECT_EQ(h.pointer_path(), (h.dir / "bin" / "QelmClient-data").string()) << text;
    }
}

// Whatever stands where the pointer file belongs and is no pointer, a folder too, is kept aside
// for the player under a name of its own, which the notice gives, and the pointer is written.
TEST(DataRoot, WhateverStandsWhereThePointerBelongsIsKeptAsideAndNamed) {
    struct Row {
        const char* what;
        void (*plant)(const fs::path& at, const TempDir& dir);
        std::string kept;  // what stands at the kept name, as `describe` tells it
    };
    // symlink_status describes the entry itself, so a link is reported as a link and not as the
    // folder it points to.
    auto describe = [](const fs::path& p) -> std::string {
        const auto st = fs::symlink_status(p);
        if (fs::is_symlink(st)) return "link to " + fs::read_symlink(p).filename().string();
        if (fs::is_directory(st)) return "folder holding " + TempDir::read(p / "mine.txt");
        if (fs::is_fifo(st)) return "pipe";
        return "file";
    };
    const Row rows[] = {
        {"a folder",
         [](const fs::path& at, const TempDir&) {
             fs::create_directories(at);
             std::ofstream(at / "mine.txt") << "the player's";
         },
         "folder holding the player's"},
        {"a link to a folder",
         [](const fs::path& at, const TempDir& dir) {
             fs::create_directories(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", at);
         },
         "link to elsewhere"},
        {"a pipe", [](const fs::path& at, const TempDir&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "pipe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        fs::create_directories(h.app_dir());
        // Plants the row's entry where the pointer file belongs, inside an application folder that
        // already exists.
        row.plant(h.pointer(), h.dir);
        ::testing::internal::CaptureStderr();
        auto r = h.resolve();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().debug();
        // If no regular pointer file was written, the captured notice is reported and the loop
        // goes on to the next row.
        if (!fs::is_regular_file(fs::symlink_status(h.pointer()))) {
            ADD_FAILURE() << "no pointer written; the notice said: " << err;
            continue;
        }
        EXPECT_EQ(h.pointer_path(), r->data_root.string());
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(h.app_dir()))
            if (e.path().filename().native().starts_with("data_location.json.bad-")) kept.push_back(e.path());
        // Exactly one entry with the .bad- prefix must remain, and it must be the planted one,
        // unchanged.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(describe(kept[0]), row.kept);
        // The stderr notice names both the kept entry and the new data folder, in exactly this
        // text.
        EXPECT_EQ(err, fmt::format("data_location.json could not be used and is kept as \"{}\"; it named no readable "
                                   "folder; the data folder is now \"{}\"\n",
                                   kept[0].string(), r->data_root.string()));
    }
}

// Whether this run's data root is still the data folder, as a start would read the pointer file
// now: the application folder that a start fell back to counts while the named folder is missing.
TEST(DataRoot, ARunsDataRootIsTheDataFolderOnlyWhileThePointerNamesIt) {
    Home h;
    const DataPaths run = h.resolve().value();
    // The state a start reaches after falling back, with the application folder as the data root.
    const DataPaths fallback = DataPaths::build(h.app_dir(), h.app_dir(), h.dir / "xdg");
    const fs::path elsewhere = h.dir / "elsewhere";
    fs::create_directories(elsewhere);
    const AppError moved = AppError::conflict("The data folder was moved - restart the launcher");
    const AppError unreadable =
        AppError::io(h.pointer().native() + ": the data folder's location cannot be read - restart the launcher");
    auto naming = [](const fs::path& p) { return R"({"path": ")" + p.string() + "\"}"; };
    struct Row {
        const char* what;
        const DataPaths& paths;
        std::optional<std::string> pointer;  // none: no pointer file
        std::optional<AppError> error;
    };
    const Row rows[] = {
        {"the folder the start chose", run, naming(run.data_root), std::nullopt},
        {"the same folder written otherwise", run, naming(run.data_root / "." / ""), std::nullopt},
        {"another folder, as a move leaves it", run, naming(elsewhere), moved},
        {"no pointer", run, std::nullopt, unreadable},
        {"a damaged pointer", run, std::string("{\"path\": "), unreadable},
        {"a relative folder", run, naming("relative/data"), unreadable},
        {"the fallback, the named folder still missing", fallback, naming(h.dir / "unplugged"), std::nullopt},
        {"the fallback, the named folder there now", fallback, naming(elsewhere), moved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with no pointer file, so the row without one really has none.
        fs::remove(h.pointer());
        if (row.pointer) h.dir.write((fs::path("xdg") / build::app_id / location_file).string(), *row.pointer);
        const Status checked = check_data_root(row.paths);
        if (row.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *row.error);
        } else {
            EXPECT_TRUE(checked) << checked.error().display();
        }
        // The check must only read: the folder named in the fallback row is never created.
        EXPECT_FALSE(fs::exists(h.dir / "unplugged")) << "the check made a folder";
    }
}

TEST(DataRoot, DataHomeRules) {
    {
        Home h;  // a relative XDG_DATA_HOME is ignored
        // A relative XDG_DATA_HOME is ignored, so HOME/.local/share is used instead.
        h.vars["XDG_DATA_HOME"] = "relative/xdg";
        DataPaths p = h.resolve().value();
        EXPECT_EQ(p.app_dir, h.dir / "home" / ".local" / "share" / build::app_id);
        EXPECT_EQ(p.default_game_dir, h.dir / "home" / ".local" / "share" / ".qelmclient");
    }
    {
        Home h;  // no HOME: the user database
        h.vars.erase("XDG_DATA_HOME");
        // An empty HOME counts as none, so the user database's home is used.
        h.vars["HOME"] = "";
        LocateInput in = h.input();
        in.passwd_home = [&] { return std::optional<fs::path>(h.dir / "pw"); };
        EXPECT_EQ(resolve_data_paths(in).value().app_dir, h.dir / "pw" / ".local" / "share" / build::app_id);
    }
    {
        Home h;  // neither
        // Assigning the map drops HOME entirely, and with an empty XDG_DATA_HOME and no database
        // home the start fails as internal.
        h.vars = {{"XDG_DATA_HOME", ""}};
        auto r = h.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::internal("no user data directory"));
    }
}

TEST(DataRoot, FoldersThatCannotBeCreatedStopTheStart) {
    {
        Home h;
        // Unlike the data root, the application folder has no fallback: a file in the way stops
        // the start with an io error.
        h.dir.write("xdg", "");  // the application folder would be below a file
        auto r = h.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    }
}

// A file where one of the folders belongs is kept aside beside it, and the start goes on.
TEST(DataRoot, AStrayFileWhereAFolderBelongsNeverStopsTheStart) {
    const std::string app = std::string("xdg/") + build::app_id;
    // For each place, a first resolve creates every folder; the place is then replaced by a file
    // holding "mine", and the second resolve must move that file aside under a .bad- name, make
    // the folder and succeed.
    for (const std::string& place : {app + "/profiles", app + "/instances", std::string("bin/QelmClient-data/shared"),
                                     std::string("bin/QelmClient-data/shared/versions")}) {
        SCOPED_TRACE(place);
        Home h;
        ASSERT_TRUE(h.resolve());
        fs::remove_all(h.dir / place);
        const fs::path at = h.dir.write(place, "mine");
        auto r = h.resolve();
        EXPECT_TRUE(r) << r.error().debug();
        EXPECT_TRUE(fs::is_directory(at));
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(at.parent_path()))
            if (e.path().filename().native().starts_with(at.filename().native() + ".bad-"))
                kept.push_back(TempDir::read(e.path()));
        EXPECT_EQ(kept, std::vector<std::string>{"mine"});
    }
}

TEST(DataRoot, WriteLocationRefusesPathsThatAreNotText) {
    TempDir dir;
    // The path holds a byte that is not UTF-8, so nothing is written and the error reads as
    // malformed data.
    auto r = write_location(dir / "data_location.json", fs::path("/data/\xff"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::internal("malformed data: path contains invalid UTF-8 characters"));
    EXPECT_FALSE(fs::exists(dir / "data_location.json"));
}

// The probe creates missing parent folders and leaves no probe file; it fails below a regular file
// and on the file itself.
TEST(Probe, WritesAndRemovesItsFile) {
    TempDir dir;
    EXPECT_TRUE(probe_writable(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / ".qelm-write-test"));
    dir.write("file", "");
    EXPECT_FALSE(probe_writable(dir / "file" / "x"));
    EXPECT_FALSE(probe_writable(dir / "file"));
}

TEST(Protected, ComparesWholeComponentsWithoutCase) {
    // The lookup holds three variables: one with a trailing slash, one empty and one written with
    // a forward slash.
    auto env = env_of({{"ProgramFiles", "/opt/Programs/"}, {"SystemRoot", ""}, {"ProgramW6432", "/W64"}});
    EXPECT_TRUE(is_protected_location("/opt/Programs", env));
    // The comparison folds case and treats forward and back slashes alike, and a trailing
    // separator does not matter.
    EXPECT_TRUE(is_protected_location("/OPT/PROGRAMS/Game", env));
    EXPECT_TRUE(is_protected_location("/opt/programs/game/", env));
    EXPECT_TRUE(is_protected_location("\\w64\\x", env));
    // Whole components only: "ProgramsX" does not start with the component "Programs".
    EXPECT_FALSE(is_protected_location("/opt/ProgramsX", env));
    EXPECT_FALSE(is_protected_location("/opt", env));
    EXPECT_FALSE(is_protected_location("/", env));  // an empty value is skipped
    EXPECT_FALSE(is_protected_location("/opt/Programs", env_of({})));
    // Normalising turns separators into backslashes, lowercases letters including "Ä", and removes
    // repeated and trailing separators.
    EXPECT_EQ(normalize_for_compare("/Ä/B//"), "\\ä\\b");
    // A byte that is not valid UTF-8 is replaced instead of kept.
    EXPECT_EQ(normalize_for_compare("/a/\xff"), "\\a\\\xEF\xBF\xBD");
}

// A stand-in for df that logs its arguments and prints a fixed answer.
fs::path fake_df(const TempDir& dir, std::string_view output) {
    fs::path out = dir.write("df-output", output);
    fs::path script = dir.write("df", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "df-args").string() +
                                          "\"\ncat \"" + out.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The fourth column of the second line is counted in 1024-byte blocks. Tabs, runs of spaces and a
// no-break space all separate columns, and a leading "+" and a CRLF ending are accepted.
// 18014398509481984 is 2^54, and 2^54 times 1024 is 2^64, one past the largest 64-bit value, so it
// gives none.
TEST(FreeSpace, ReadsTheAvailableColumnOfTheSecondLine) {
    TempDir dir;
    const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    struct Case {
        std::string output;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {header + "/dev/sda1 100 40 60 40% /\n", 60 * 1024},
        {header + "/dev/sda1\t100  40\u00a0+61 40% /\r\n", 61 * 1024},
        {header + "a b c 18014398509481983 e\n", 18014398509481983ull * 1024},
        {header + "a b c 18014398509481984 e\n", std::nullopt},  // too large once in bytes
        {header + "a b c 99999999999999999999 e\n", std::nullopt},
        {header + "a b c -5 e\n", std::nullopt},
        {header + "a b c 5k e\n", std::nullopt},
        {header + "a b c\n", std::nullopt},
        {header, std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& k : cases) {
        fs::path df = fake_df(dir, k.output);
        EXPECT_EQ(free_space(dir.path(), df.c_str()), k.want) << k.output;
    }
    // The nearest existing ancestor stands in for a folder that does not exist yet.
    fs::path df = fake_df(dir, header + "x 1 1 7 1% /\n");
    EXPECT_EQ(free_space(dir / "not" / "yet", df.c_str()), 7 * 1024);
    EXPECT_EQ(TempDir::read(dir / "df-args"), "-Pk\n" + dir.path().string() + "\n");

    // A missing df program or a relative path gives none.
    EXPECT_EQ(free_space(dir.path(), (dir / "no-such-df").c_str()), std::nullopt);
    EXPECT_EQ(free_space("relative/path", df.c_str()), std::nullopt);
}

// Runs the system's df, so the answer must be positive and a whole number of 1024-byte blocks.
TEST(FreeSpace, RealDfAnswers) {
    TempDir dir;
    auto n = free_space(dir.path());
    ASSERT_TRUE(n.has_value());
    EXPECT_GT(*n, 0u);
    EXPECT_EQ(*n % 1024, 0u);
}

}  // namespace
}  // namespace qelm::datadir
