/*
 * Tests moving the launcher's data folder: checking a typed target path, rebasing the installed
 * index's paths, the blocking move and what a failed move takes back, the start-up settling of
 * interrupted moves, and the task that wraps a move with the install lock, a moving flag and final
 * events. MoveFixture builds an old root holding builds, shared files, a cache, an index and links
 * pointing out of it, plus a pointer file naming the root in use. Tests drive move_blocking with a
 * RecordingHandle and read back its progress events, the files and the pointer. A move leaves
 * three marks for a later start to settle: a marker in the target, a clean-up marker in the old
 * root, and a note in the application folder. finish_interrupted_move settles them only while it
 * can take both install locks. MoveTask and FromTheApplicationFolder run move_task on a started
 * TestApp, setting the moving flag first as the command would.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/json.hpp"
#include "commands/app.hpp"
#include "core/build_config.hpp"
#include "records/builds/index.hpp"
#include "records/datadir/folder.hpp"
#include "state/state.hpp"
#include "support/folder_watch.hpp"
#include "support/held_lock.hpp"
#include "support/test_app.hpp"
#include "support/tree_snapshot.hpp"
#include "workflows/datadir/move.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// Each input is checked against the same fixed data root and the same environment. The first rule
// the input breaks gives the error text, so the table's order of rules is part of what is tested.
TEST(DataFolderValidation, ChecksRunInOrderAndTheFirstFailureAnswers) {
    TempDir d;
    fs::path root = d / "Data" / "root";
    fs::create_directories(root);
    // A plain file, so both the path to it and any path through it must be refused.
    d.write("a-file", "x");
    // The folder holds an entry named "cache", one of the names a data root uses, so it counts as
    // taken.
    fs::create_directories(d / "with-cache" / "cache");
    fs::create_directories(d / "target");
    fs::create_symlink(d / "target", d / "linked-builds");
    fs::create_directories(d / "with-link");
    // Here the taken name is a link, and it is still refused: an entry counts by its name, not by
    // what it leads to.
    fs::create_symlink(d / "target", d / "with-link" / "builds");
    fs::create_directories(d / "with-dangling");
    // A link that leads nowhere does not make its folder count as taken; the table expects
    // with-dangling to be accepted.
    fs::create_symlink(d / "nowhere", d / "with-dangling" / "shared");
    // Links that lead to the data root, into it and around it.
    fs::create_symlink(root, d / "to-root");
    // A relative link, resolved against the folder that holds it (d), so to-data leads to d/Data.
    fs::create_symlink("Data", d / "to-data");
    fs::create_directories(d / "Data" / "root-sibling");
    fs::create_directories(root / "inner-folder");
    // A ".." after a link leaves the folder the link leads to, not the link's own folder.
    fs::create_directories(d / "mnt" / "games" / "sub");
    // games-link leads to mnt/games/sub, so games-link/../library must resolve to
    // mnt/games/library, not d/library.
    fs::create_symlink(d / "mnt" / "games" / "sub", d / "games-link");
    // What the system refuses to walk: a chain of links that ends nowhere (inside the data root),
    // and a loop.
    fs::create_symlink(d / "chain-2", d / "chain-1");
    // chain-1 leads to chain-2, which leads to a missing name inside the data root, so the chain
    // ends nowhere.
    fs::create_symlink(root / "not-there", d / "chain-2");
    fs::create_symlink(d / "loop-b", d / "loop-a");
    fs::create_symlink(d / "loop-a", d / "loop-b");
    // What a killed move leaves passes; the marker beside anything else does not.
    d.write("leftover/.qelm-move-incomplete", "/old");
    d.write("leftover/builds/stable/part", "x");
    d.write("leftover/installed.0123456789abcdef.json.tmp", "{");
    d.write("leftover/.qelm-write-test", "ok");
    // The same marker beside notes.txt does not make the folder free. The error still names
    // "cache", the first taken entry.
    d.write("marked-but-used/.qelm-move-incomplete", "/old");
    d.write("marked-but-used/cache/news.json", "{}");
    d.write("marked-but-used/notes.txt", "the player's");
    // Only the letter case differs from the root, yet the table expects "already the data folder",
    // so this comparison ignores case.
    std::string upper = root.string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // ProgramFiles ends in a separator. "Programs" and "programs/Sub" are refused, and "ProgramsX"
    // is accepted, so the match ignores the trailing separator and case but needs whole path
    // components.
    auto env = env_of({{"ProgramFiles", (d / "Programs/").string()}});
    struct Case {
        std::string input;
        std::string expected;  // "=" + path for success
    };
    // The answer for both a relative path and a drive-letter path, neither of which is absolute
    // here.
    const std::string full = "Enter a full path, e.g. /mnt/games/QelmClient-data";
    const Case cases[] = {
        {"", "Enter a folder path"},
        {" \t ", "Enter a folder path"},
        {"relative/folder", full},
        {"D:\\QelmClient-data", full},
        {(d / "a-file").string(), "That path is a file, not a folder"},
        {(d / "Programs").string(), "Program Files and the Windows folder are not writable - pick another folder"},
        {(d / "programs" / "Sub").string(),
         "Program Files and the Windows folder are not writable - pick another folder"},
        {root.string() + "/", "That is already the data folder"},
        {upper, "That is already the data folder"},
        {(root / "inner").string(), "The new folder can't be inside the current data folder"},
        {(d / "Data").string(), "The new folder can't contain the current data folder"},
        {(d / "to-root").string(), "That is already the data folder"},
        {(d / "to-root" / "inner").string(), "The new folder can't be inside the current data folder"},
        {(d / "to-data" / "root" / "inner" / "deeper").string(),
         "The new folder can't be inside the current data folder"},
        {(d / "to-data").string(), "The new folder can't contain the current data folder"},
        // The folder a path leads to: the part that exists resolved, the rest with "." and ".."
        // folded, no trailing separator.
        {(d / "to-data" / "root-sibling").string(), "=" + (d / "Data" / "root-sibling").string()},
        {(d / "Data" / "gone" / ".." / "." / "root2" / "").string(), "=" + (d / "Data" / "root2").string()},
        {(d / "to-data" / "gone" / ".." / "root3").string(), "=" + (d / "Data" / "root3").string()},
        {(d / "gone" / ".." / "Data" / "root").string(), "That is already the data folder"},
        {(d / "gone" / ".." / "with-cache").string(), "That folder already contains \"cache\" - pick an empty folder"},
        {(d / "gone" / ".." / "a-file" / "").string(), "That path is a file, not a folder"},
        // Every comparison sees the folder the path leads to, never the text as typed.
        {(root / ".." / "root-sibling2").string(), "=" + (d / "Data" / "root-sibling2").string()},
        {(root / "..").string(), "The new folder can't contain the current data folder"},
        {(root / "." / "").string(), "That is already the data folder"},
        {(root / "gone" / "..").string(), "That is already the data folder"},
        {(root / "inner-folder" / "..").string(), "That is already the data folder"},
        {(d / "games-link" / ".." / "library").string(), "=" + (d / "mnt" / "games" / "library").string()},
        {(d / "gone" / ".." / "to-root" / "x").string(), "The new folder can't be inside the current data folder"},
        // Where the system would not reach a folder, none can be made there.
        {(d / "a-file" / ".." / "elsewhere").string(), "Can't write to that folder"},
        {(d / "a-file" / "below").string(), "Can't write to that folder"},
        {(d / "chain-1").string(), "Can't write to that folder"},
        {(d / "chain-1" / "below").string(), "Can't write to that folder"},
        {(d / "loop-a" / "below").string(), "Can't write to that folder"},
        {(d / "with-cache").string(), "That folder already contains \"cache\" - pick an empty folder"},
        {(d / "with-link").string(), "That folder already contains \"builds\" - pick an empty folder"},
        {"  " + (d / "Data" / "root2").string() + "  ", "=" + (d / "Data" / "root2").string()},
        {(d / "ProgramsX").string(), "=" + (d / "ProgramsX").string()},
        {(d / "with-dangling").string(), "=" + (d / "with-dangling").string()},
        {(d / "leftover").string(), "=" + (d / "leftover").string()},
        {(d / "marked-but-used").string(), "That folder already contains \"cache\" - pick an empty folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // validate_data_folder returns either the folder the input resolves to or an AppError.
        auto r = datadir::validate_data_folder(root, c.input, env);
        if (c.expected.starts_with('=')) {
            if (!r) {
                // debug() carries more than the display text, so an unexpected refusal shows why.
                ADD_FAILURE() << r.error().debug();
                continue;
            }
            EXPECT_EQ(r->string(), c.expected.substr(1));
        } else {
            if (r) {
                ADD_FAILURE() << "accepted as " << r->string() << ", expected: " << c.expected;
                continue;
            }
            // Every refusal in the table is of kind invalid. Only the text tells the refusals
            // apart.
            EXPECT_EQ(r.error().kind(), AppError::Kind::invalid);
            EXPECT_EQ(r.error().text(), c.expected);
        }
    }
}

// rebase swaps the old root prefix for the new one only when whole components match. /data/root2
// shares the characters "/data/root" but not the component, so it gives nullopt. A trailing
// separator on the path and the root does not matter.
TEST(DataFolderValidation, RebasingFollowsWholePathComponents) {
    fs::path old_root = "/data/root", new_root = "/mnt/big/qelm";
    EXPECT_EQ(datadir::rebase("/data/root/builds/stable", old_root, new_root), fs::path("/mnt/big/qelm/builds/stable"));
    EXPECT_EQ(datadir::rebase("/data/root", old_root, new_root), new_root);
    EXPECT_EQ(datadir::rebase("/data/root/", "/data/root/", new_root), new_root);
    EXPECT_EQ(datadir::rebase("/data/root2/builds", old_root, new_root), std::nullopt);
    EXPECT_EQ(datadir::rebase("/elsewhere/builds", old_root, new_root), std::nullopt);
}

// Builds an InstalledBuild whose dir, resources_dir and java all lie under root. Its one manifest
// file has a relative path and a URL, and server_jar is left unset. Rebasing can then be checked
// field by field.
installer::InstalledBuild build_under(const fs::path& root, std::string channel) {
    installer::InstalledBuild b;
    b.channel = channel;
    b.version = "1.2.3";
    b.minecraft_version = "26.3";
    b.asset_index = "26";
    b.dir = root / "builds" / channel;
    b.executable = "bin/qelm";
    b.resources_dir = root / "shared" / "versions" / "26.3" / "resources";
    b.files = {installer::ManifestFile{"bin/qelm", 5, "ab", "https://cdn.example/qelm", true}};
    b.installed_at = 1740819900;
    b.java = root / "shared" / "runtimes" / "java" / "bin" / "java";
    return b;
}

// An old data root with builds, shared files, a cache and an index; links that point out
// of it; and a folder outside that the links lead to.
struct MoveFixture : ::testing::Test {
    // d owns every path below. pointer is the location file in the application folder that names
    // the data root in use. handle records each event the move sends.
    TempDir d;
    fs::path app_dir = d / "app";
    fs::path old_root = d / "old-root";
    fs::path new_root = d / "new" / "root";
    fs::path outside = d / "outside";
    fs::path pointer = app_dir / "data_location.json";
    app::RecordingHandle handle;

    void SetUp() override {
        fs::create_directories(app_dir);
        d.write("old-root/builds/stable/bin/qelm", "hello");
        // 300000 bytes, by far the largest file, so the byte totals below are mostly this file.
        d.write("old-root/builds/stable/data.bin", std::string(300000, 'd'));
        d.write("old-root/shared/assets/objects/ab/abcdef", "asset");
        d.write("old-root/shared/versions/26.3/resources/x.png", "png");
        fs::create_directories(old_root / "cache");
        d.write("old-root/cache/news.json", "{}");
        // Not one of the data root's entries. The move leaves it, and because of it the old folder
        // stays after the clean-up.
        d.write("old-root/keep-me.txt", "not an entry");
        ::chmod((old_root / "builds/stable/bin/qelm").c_str(), 0750);

        d.write("outside/precious.txt", "do not touch");
        // Two links out of the old root into outside. The copy must skip them, and the clean-up
        // must remove the links without touching their targets.
        fs::create_symlink(outside, old_root / "shared" / "linked-dir");
        fs::create_symlink(outside / "precious.txt", old_root / "builds" / "linked-file");

        installer::InstalledIndex index;
        index.channels["stable@26.3"] = build_under(old_root, "stable");
        auto elsewhere = build_under(d / "elsewhere", "beta");
        // old-root2 begins with the same characters as old-root, so rebasing must leave this path
        // as it is.
        elsewhere.server_jar = d / "old-root2" / "server.jar";  // a sibling sharing the name's start
        index.channels["beta"] = elsewhere;
        // The index lands in the old root, and the pointer is set to name the old root before each
        // test runs.
        ASSERT_TRUE(installer::write_installed_index(old_root / "installed.json", index));
        ASSERT_TRUE(datadir::write_location(pointer, old_root));
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : handle.events()) {
            EXPECT_EQ(e.name, "datadir://progress");
            out.push_back(e.payload["phase"].get<std::string>());
        }
        return out;
    }
    // Joined with a trailing space after each phase so the regexes below can match whole
    // sequences.
    std::string phase_text() const {
        std::string s;
        for (const auto& p : phases()) s += p + " ";
        return s;
    }
    // Reads the "path" field of the pointer file, which names the data root the next start will
    // use.
    fs::path pointed_root() const { return json::parse(TempDir::read(pointer)).value()["path"].get<std::string>(); }
};

TEST_F(MoveFixture, MovesEntriesRebasesTheIndexAndNeverFollowsLinksOut) {
    // Regular files only (links count nothing), the old index included.
    const std::uint64_t total = 5 + 300000 + 5 + 3 + 2 + fs::file_size(old_root / "installed.json");
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer));

    // Exactly one checking, any number of copying events, then switching and cleaning, each once
    // and in that order.
    EXPECT_TRUE(std::regex_match(phase_text(), std::regex("checking (copying )*switching cleaning "))) << phase_text();
    auto events = handle.events();
    // Builds the payload the move is expected to send: phase, byte counts, and a null error.
    auto progress = [](std::string_view phase, std::uint64_t done, std::uint64_t all) {
        json::Value v = json::Value::object();
        v["phase"] = phase;
        v["done_bytes"] = done;
        v["total_bytes"] = all;
        v["error"] = nullptr;
        return v;
    };
    EXPECT_EQ(events.front().payload, progress("checking", 0, 0));
    // Switching and cleaning both report every byte as done, so the index counts toward the total
    // even though it is written rather than copied.
    EXPECT_EQ(events[events.size() - 2].payload, progress("switching", total, total));
    EXPECT_EQ(events.back().payload, progress("cleaning", total, total));
    std::uint64_t last_done = 0;
    for (const auto& e : events) {
        if (e.payload["phase"] != "copying") continue;
        auto done = e.payload["done_bytes"].get<std::uint64_t>();
        // Copied bytes never go down from one event to the next.
        EXPECT_GE(done, last_done);
        EXPECT_LT(done, total);  // the index is written, not copied
        EXPECT_EQ(e.payload["total_bytes"], total);
        last_done = done;
    }

    // Everything arrived, permissions included; links stayed behind.
    EXPECT_EQ(TempDir::read(new_root / "builds/stable/bin/qelm"), "hello");
    // Mode 0750 reads back as owner rwx, group r-x, and nothing for others.
    EXPECT_EQ(fs::status(new_root / "builds/stable/bin/qelm").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(fs::file_size(new_root / "builds/stable/data.bin"), 300000u);
    EXPECT_EQ(TempDir::read(new_root / "shared/assets/objects/ab/abcdef"), "asset");
    EXPECT_EQ(TempDir::read(new_root / "cache/news.json"), "{}");
    // symlink_status checks the link itself, so this passes only if no link was created at the new
    // path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_root / "shared/linked-dir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_root / "builds/linked-file")));

    // The outside target survives the clean-up of the old root.
    EXPECT_EQ(TempDir::read(outside / "precious.txt"), "do not touch");
    // Each entry is gone from the old root, and symlink_status ensures even a leftover link would
    // be caught.
    for (const char* e : {"builds", "shared", "cache", "installed.json"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(old_root / e))) << e;
    EXPECT_EQ(TempDir::read(old_root / "keep-me.txt"), "not an entry");  // not an entry: stays, so does the folder

    auto index = installer::InstalledIndex::from_json(TempDir::read(new_root / "installed.json"));
    ASSERT_TRUE(index) << index.error();
    const auto& stable = index->channels.at("stable@26.3");
    // Paths under the old root now point under the new root, component by component.
    EXPECT_EQ(stable.dir, new_root / "builds" / "stable");
    EXPECT_EQ(stable.resources_dir, new_root / "shared" / "versions" / "26.3" / "resources");
    EXPECT_EQ(stable.java, new_root / "shared" / "runtimes" / "java" / "bin" / "java");
    // An unset field stays unset after rebasing.
    EXPECT_EQ(stable.server_jar, std::nullopt);
    // Manifest files are relative to the build folder and are carried over unchanged.
    EXPECT_EQ(stable.files, build_under(old_root, "stable").files);
    const auto& beta = index->channels.at("beta");
    // A build outside the old root keeps its paths. So does its server_jar under old-root2.
    EXPECT_EQ(beta.dir, d / "elsewhere" / "builds" / "beta");
    EXPECT_EQ(beta.server_jar, d / "old-root2" / "server.jar");

    EXPECT_EQ(pointed_root(), new_root);
}

// Once every entry and keep-me.txt are removed, the old root is empty. The move skips copying,
// still switches the pointer, and removes the old folder.
TEST_F(MoveFixture, AnEmptyOldRootStillSwitchesAndTheOldFolderGoes) {
    for (const char* e : {"builds", "shared", "cache", "installed.json"}) fs::remove_all(old_root / e);
    fs::remove(old_root / "keep-me.txt");
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer));
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "switching", "cleaning"}));
    EXPECT_EQ(pointed_root(), new_root);
    EXPECT_FALSE(fs::exists(old_root));
}

// Here the old root is the application folder itself. The clean-up takes only the data entries, so
// settings.json and the pointer stay.
TEST_F(MoveFixture, TheApplicationFolderStaysWhenItWasTheOldRoot) {
    d.write("app/settings.json", "{}");
    d.write("app/builds/stable/x", "x");
    ASSERT_TRUE(datadir::move_blocking(handle, app_dir, new_root, pointer));
    EXPECT_TRUE(fs::exists(app_dir / "settings.json"));
    EXPECT_TRUE(fs::exists(pointer));
    EXPECT_FALSE(fs::exists(app_dir / "builds"));
    EXPECT_EQ(TempDir::read(new_root / "builds/stable/x"), "x");
}

// A new folder whose name is no UTF-8: the index's paths rebased into it cannot be written, which
// is found only after the folders were copied.
const char* const not_utf8 = "r\xffoot";

// The pre-existing unrelated.txt shows that only what the move made is taken back. The error comes
// after copying has begun, as the phases show, and before any switch, so the pointer and the old
// data stay.
TEST_F(MoveFixture, AFailureAfterCopyingTakesBackWhatTheMoveMadeAndKeepsTheOldRoot) {
    const fs::path target = d / "new" / not_utf8;
    d.write((fs::path("new") / not_utf8 / "unrelated.txt").string(), "mine");
    auto r = datadir::move_blocking(handle, old_root, target, pointer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    EXPECT_EQ(r.error().text(), "malformed data: path contains invalid UTF-8 characters");
    EXPECT_TRUE(std::regex_match(phase_text(), std::regex("checking (copying )*"))) << phase_text();

    std::vector<std::string> left;
    // Lists only the names directly in the target. Anything the move copied would show up here.
    for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"unrelated.txt"});
    EXPECT_EQ(pointed_root(), old_root);
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/bin/qelm"), "hello");
    EXPECT_TRUE(fs::exists(old_root / "shared/assets/objects/ab/abcdef"));
}

// A file named "shared" in the target stands for something that appeared after the check. Copying
// over it fails with an io error, and the file is left exactly as it was.
TEST_F(MoveFixture, SomethingThatAppearedInTheNewFolderIsNeitherMergedNorRemoved) {
    d.write("new/root/shared", "appeared after the check");
    auto r = datadir::move_blocking(handle, old_root, new_root, pointer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_EQ(TempDir::read(new_root / "shared"), "appeared after the check");
    // The builds copy made before the failure is taken back.
    EXPECT_FALSE(fs::exists(new_root / "builds"));
    EXPECT_EQ(pointed_root(), old_root);
}

TEST_F(MoveFixture, FreeSpaceNeedsTheDataAndA64MiBMargin) {
    // After these removals builds/big.bin is the only data, so the needed space is easy to work
    // out.
    fs::remove_all(old_root / "shared");
    fs::remove_all(old_root / "cache");
    fs::remove(old_root / "installed.json");
    fs::remove_all(old_root / "builds");
    d.write("old-root/builds/big.bin", "");
    // 3 MiB and 1 byte. The error message shows this rounded up to 4 MB, without the margin.
    fs::resize_file(old_root / "builds/big.bin", 3 * 1048576 + 1);  // need: 4 MB
    auto df_reporting = [&](std::uint64_t kib) {
        fs::path shim = d.write("df-" + std::to_string(kib),
                                "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                                "echo \"/dev/x 999999999 1 " +
                                    std::to_string(kib) + " 1% /\"\n");
        ::chmod(shim.c_str(), 0755);
        return shim;
    };
    // 3 MiB + 1 byte + 64 MiB is just over 67 MiB.
    auto short_df = df_reporting(67 * 1024);
    auto r = datadir::move_blocking(handle, old_root, new_root, pointer, short_df.c_str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Not enough free space: need 4 MB, 67 MB available");
    // The refused move made "new/root" and takes both folders back.
    EXPECT_FALSE(fs::exists(d / "new"));

    // One more KiB is enough, so the same move now goes through.
    auto enough_df = df_reporting(67 * 1024 + 1);
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer, enough_df.c_str()));
    EXPECT_EQ(fs::file_size(new_root / "builds/big.bin"), 3u * 1048576 + 1);
}

// Here the target existed before the move. A failed move empties it but does not remove it,
// because the move did not make it.
TEST_F(MoveFixture, AFailedMoveKeepsFoldersItDidNotMake) {
    const fs::path target = d / "new" / not_utf8;
    fs::create_directories(target);
    ASSERT_FALSE(datadir::move_blocking(handle, old_root, target, pointer));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
}

// A marker naming this old root, a file cut short and a temporary index stand for a killed earlier
// move into the same target. The new move clears them and copies again.
TEST_F(MoveFixture, TheLeftoverOfAnInterruptedMoveIsClearedAndTheMoveCompletes) {
    d.write("new/root/.qelm-move-incomplete", old_root.string());
    d.write("new/root/builds/stable/bin/qelm", "hel");  // cut short by the kill
    d.write("new/root/installed.0123456789abcdef.json.tmp", "{\"chan");
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer));
    EXPECT_EQ(TempDir::read(new_root / "builds/stable/bin/qelm"), "hello");
    EXPECT_EQ(fs::file_size(new_root / "builds/stable/data.bin"), 300000u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(new_root)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    // The move held the new root's install lock, whose file stays with the data folder.
    EXPECT_EQ(names, (std::vector<std::string>{".qelm-install.lock", "builds", "cache", "installed.json", "shared"}));
    EXPECT_EQ(pointed_root(), new_root);

    // A marker beside something of the player's clears nothing.
    fs::path other = d / "other";
    d.write("other/.qelm-move-incomplete", "");
    d.write("other/notes.txt", "mine");
    d.write("other/shared/mine.txt", "keep");
    // The move is refused because of notes.txt, and nothing in "other", its shared folder
    // included, is removed.
    ASSERT_FALSE(datadir::move_blocking(handle, new_root, other, pointer));
    EXPECT_EQ(TempDir::read(other / "shared/mine.txt"), "keep");
    EXPECT_EQ(pointed_root(), new_root);
}

// After a real move, the old root is given a clean-up marker naming the new root, a stale file and
// an index. validate_data_folder accepts it as empty anyway, and moving back removes the stale
// file and both markers.
TEST_F(MoveFixture, AnOldRootWhoseCleanUpWasCutShortCountsAsEmptyAndAMoveBackClearsIt) {
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer));
    EXPECT_FALSE(fs::exists(old_root / ".qelm-move-cleanup"));
    // As a kill during the clean-up leaves it: the marker, part of the old copy, and the
    // new root still naming the old one.
    d.write("old-root/.qelm-move-cleanup", new_root.string());
    d.write("old-root/builds/stable/stale.bin", "from before");
    d.write("old-root/installed.json", "{}");
    d.write("new/root/.qelm-move-incomplete", old_root.string());

    // Uses an empty environment, since no Program Files rule matters for this path.
    auto valid = datadir::validate_data_folder(new_root, old_root.string(), test::env_of({}));
    ASSERT_TRUE(valid) << valid.error().debug();
    ASSERT_TRUE(datadir::move_blocking(handle, new_root, old_root, pointer));
    EXPECT_EQ(pointed_root(), old_root);
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/bin/qelm"), "hello");
    EXPECT_FALSE(fs::exists(old_root / "builds/stable/stale.bin"));
    for (const char* marker : {".qelm-move-cleanup", ".qelm-move-incomplete"})
        EXPECT_FALSE(fs::exists(old_root / marker)) << marker;
    EXPECT_TRUE(fs::exists(old_root / "keep-me.txt"));
    // The new root held only data entries and its own marker, so nothing keeps the folder once the
    // move back empties it.
    EXPECT_FALSE(fs::exists(new_root)) << "emptied and removed, its own stale marker too";
}

// What is removed directly in a folder, in the order the kernel saw it; "(the folder)" for
// the folder itself.
class Removals {
public:
    // Watches only removals directly in dir. IN_MOVED_FROM counts too, so an entry renamed out of
    // the folder also counts as removed.
    explicit Removals(const fs::path& dir) : watch_(dir, IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM) {}

    // Turns the watch's events into names in the kernel's order. The folder's own deletion is
    // recorded as "(the folder)".
    std::vector<std::string> seen() {
        std::vector<std::string> names;
        for (const auto& e : watch_.seen()) {
            if (e.mask & IN_DELETE_SELF) names.emplace_back("(the folder)");
            else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) names.push_back(e.name);
        }
        return names;
    }

private:
    FolderWatch watch_;
};

// A clean-up killed at any point before its end must leave the old root marked, so the next
// start finishes it: the marker goes after every entry, and only the folder after it.
TEST_F(MoveFixture, TheCleanUpRemovesItsMarkerLastSoOneCutShortStaysMarked) {
    // Runs once keeping the folder and once removing it. keep-me.txt is removed so the folder can
    // end up empty either way.
    for (bool keep_folder : {true, false}) {
        SCOPED_TRACE(keep_folder ? "the folder stays" : "the folder goes");
        fs::remove(old_root / "keep-me.txt");
        d.write("old-root/builds/stable/bin/qelm", "hello");
        d.write("old-root/installed.json", "{}");
        d.write("old-root/.qelm-move-incomplete", "stale");
        // The clean-up marker names the new root, as a move that switched leaves it.
        d.write("old-root/.qelm-move-cleanup", new_root.string());
        Removals removals(old_root);
        // finish_cleanup removes every entry and the marker. When keep_folder is false it also
        // removes the folder.
        datadir::finish_cleanup(old_root, keep_folder);
        std::vector<std::string> order = removals.seen();
        if (!keep_folder) {
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.back(), "(the folder)");
            order.pop_back();
        }
        ASSERT_FALSE(order.empty());
        // Among the removals inside the folder, the marker is the last.
        EXPECT_EQ(order.back(), ".qelm-move-cleanup") << ::testing::PrintToString(order);
        for (const char* entry : {"builds", "shared", "cache", "installed.json", ".qelm-move-incomplete"})
            EXPECT_NE(std::ranges::find(order, entry), order.end()) << entry;
        EXPECT_EQ(fs::exists(old_root), keep_folder);
        if (keep_folder) {
            EXPECT_TRUE(fs::is_empty(old_root));
        }
        // Remakes the old root with shared and cache so that every entry name exists again for the
        // next round.
        fs::create_directories(old_root);
        d.write("old-root/shared/assets/x", "x");
        d.write("old-root/cache/news.json", "{}");
    }
}

// Each row runs finish_interrupted_move with new_root as the root in use. The row decides whether
// the old root's clean-up marker names this root, another root, or is absent.
TEST_F(MoveFixture, AtStartAMarkerInTheRootInUseIsDroppedAndOnlyAMarkedOldRootIsCleaned) {
    struct Row {
        const char* what;
        std::string old_marker;  // the old root's clean-up marker; empty: none
        bool cleaned;
    };
    const Row rows[] = {
        {"the old root names this root", new_root.string(), true},
        {"the old root names another root", (d / "elsewhere").string(), false},
        {"the old root is not marked", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The old root persists across rows, so any marker left from the previous row is removed
        // first.
        fs::remove_all(old_root / ".qelm-move-cleanup");
        d.write("old-root/builds/stable/bin/qelm", "hello");
        if (!row.old_marker.empty()) d.write("old-root/.qelm-move-cleanup", row.old_marker);
        // Both markers in the root in use are left by moves that never switched. The start drops
        // them whatever the row.
        d.write("new/root/.qelm-move-incomplete", old_root.string());
        d.write("new/root/.qelm-move-cleanup", "from a move that never switched");
        datadir::finish_interrupted_move(new_root, app_dir);
        // builds goes only when the old root's marker names this root. keep-me.txt is not an
        // entry, so it stays in every row.
        EXPECT_EQ(fs::exists(old_root / "builds"), !row.cleaned);
        EXPECT_TRUE(fs::exists(old_root / "keep-me.txt"));
        EXPECT_FALSE(fs::exists(new_root / ".qelm-move-incomplete"));
        EXPECT_FALSE(fs::exists(new_root / ".qelm-move-cleanup"));
    }
}

TEST_F(MoveFixture, AtStartTheNoteOfAMoveKilledBeforeItsSwitchTakesBackOnlyItsCopy) {
    // The note lives in the application folder and records the target of a move that has not yet
    // switched.
    const fs::path note = app_dir / datadir::move_note;
    enum class Marker { none, ours, another_moves };
    struct Row {
        const char* what;
        fs::path target;
        unsigned made;  // folders the move made, from the target up
        Marker marker;
        std::vector<std::string> plant;  // files put in the target before the start
        std::vector<std::string> left;  // what is in the target after it; none: the target is gone
    };
    // The marker's file name inside a target, used both to plant it and to expect it left.
    const std::string marker(datadir::move_marker);
    const Row rows[] = {
        {"a marked copy",
         new_root,
         1,
         Marker::ours,
         {"builds/stable/bin/qelm", "installed.json", "installed.0123456789abcdef.json.tmp"},
         {}},
        {"a marked copy holding a link", new_root, 1, Marker::ours, {"shared/linked"}, {}},
        {"a marked copy beside the player's file", new_root, 0, Marker::ours, {"builds/x", "notes.txt"}, {"notes.txt"}},
        {"another move's marker beside the player's copy",
         new_root,
         0,
         Marker::another_moves,
         {"builds/x", "notes.txt"},
         {marker, "builds", "notes.txt"}},
        {"no marker", new_root, 1, Marker::none, {"builds/x"}, {"builds"}},
        // The start settled the note under the lock of the root in use.
        {"the root in use",
         old_root,
         0,
         Marker::ours,
         {},
         {".qelm-install.lock", "builds", "cache", "installed.json", "keep-me.txt", "shared"}},
        {"the application folder", app_dir, 0, Marker::ours, {"builds/x", "settings.json"}, {"settings.json"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(new_root);
        // A note with this target, folder count and token. A marker written from another token
        // belongs to a different move.
        const datadir::MoveNote moving{.target = r.target, .made_folders = r.made, .token = "0123456789abcdef"};
        if (r.marker != Marker::none) {
            const datadir::MoveNote other{.token = "fedcba9876543210"};
            // Our marker carries the note's token, while another move's marker carries a different
            // one. Only ours lets the start remove the copy.
            const auto& by = r.marker == Marker::ours ? moving : other;
            // d.write takes a path relative to d, so the target path is made relative before
            // writing.
            d.write((r.target / marker).lexically_relative(d.path()).string(), by.marker_text(old_root));
        }
        for (const auto& f : r.plant) {
            if (f == "shared/linked") {
                fs::create_directories(r.target / "shared");
                // A link out to outside inside the copy. The snapshot check below requires that
                // removing the copy leaves outside as it was.
                fs::create_directory_symlink(outside, r.target / f);
            } else {
                d.write((r.target / f).lexically_relative(d.path()).string(), "x");
            }
        }
        d.write("app/.qelm-move-target", moving.text());
        // Taken before the start runs, to prove nothing under outside is touched.
        const std::string outside_before = tree_snapshot(outside);

        datadir::finish_interrupted_move(old_root, app_dir);
        EXPECT_FALSE(fs::exists(note));
        EXPECT_EQ(tree_snapshot(outside), outside_before);
        if (r.left.empty()) {
            EXPECT_FALSE(fs::exists(r.target));
            // With one made folder only the target goes. Its parent, made by no move, stays.
            EXPECT_TRUE(fs::exists(r.target.parent_path()));  // only the folder the move made goes
            continue;
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(r.target)) {
            std::string name = e.path().filename().string();
            // The application-folder row also holds the pointer file, which is not part of what a
            // move leaves.
            if (name != "data_location.json") left.push_back(name);
        }
        std::ranges::sort(left);
        EXPECT_EQ(left, r.left);
        // old_root and app_dir persist across rows, so a marker left in them is removed before the
        // next row.
        fs::remove(r.target / datadir::move_marker);
    }
}

// A start settles a move's marks only while it can have, at once, the locks the move holds for
// as long as it runs: the install locks of the root it moves and of its target. While another
// process holds one, before the switch or after it, every mark, note, target and old root stays
// as it was; once that process is gone, the next start settles them as for a killed move.
TEST_F(MoveFixture, AtStartTheMarksOfAMoveStayWhileAnotherProcessHoldsItsLocks) {
    // The rows cover a move before its switch and after it, with the other process holding either
    // the old root's lock or the target's lock.
    const std::string lock(datadir::install_lock_file);
    struct Row {
        const char* what;
        bool switched;  // the pointer names the target already
        fs::path held;  // the folder whose install lock the other process holds
    };
    const Row rows[] = {
        {"copying: the old root's lock", false, old_root},
        {"copying: the target's lock", false, new_root},
        {"switched: the target's lock", true, new_root},
        {"switched: the old root's lock", true, old_root},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(new_root);
        d.write("new/root/builds/stable/bin/qelm", "hello");
        // As a move that made the target and its lock file leaves them.
        const datadir::MoveNote note{.target = new_root,
                                     .made_folders = 1,
                                     .makes_lock_file = true,
                                     .token = "0123456789abcdef"};
        d.write("new/root/.qelm-move-incomplete", note.marker_text(old_root));
        d.write("app/.qelm-move-target", note.text());
        // A switched move has also marked the old root for its clean-up.
        if (row.switched) d.write("old-root/.qelm-move-cleanup", new_root.string());
        const fs::path in_use = row.switched ? new_root : old_root;
        // The root in use already has its lock file, as if an install made it, so that file is not
        // among what the move made.
        d.write((in_use / lock).lexically_relative(d.path()).string(), "");  // as the first install made it
        const auto before = [&] { return tree_snapshot(d.path()); };
        {
            // While the other process holds the lock, the whole tree under d must be the same
            // before and after the start.
            HeldLock other(row.held / lock);
            const std::string marked = before();
            datadir::finish_interrupted_move(in_use, app_dir);
            EXPECT_EQ(before(), marked) << "a start settled what a live move holds";
        }
        // Once the lock is released, the same start settles the marks as for a killed move.
        datadir::finish_interrupted_move(in_use, app_dir);
        EXPECT_FALSE(fs::exists(app_dir / datadir::move_note));
        if (row.switched) {
            EXPECT_EQ(TempDir::read(new_root / "builds/stable/bin/qelm"), "hello");
            EXPECT_FALSE(fs::exists(new_root / datadir::move_marker));
            EXPECT_FALSE(fs::exists(old_root / "builds")) << "the clean-up was finished";
            EXPECT_FALSE(fs::exists(old_root / datadir::cleanup_marker));
        } else {
            EXPECT_FALSE(fs::exists(new_root)) << "the copy of the killed move was taken back";
            EXPECT_EQ(TempDir::read(old_root / "builds/stable/bin/qelm"), "hello");
        }
        // The rows change the old root, so it is removed and SetUp rebuilds it, with the pointer
        // and the index, for the next row.
        fs::remove_all(old_root);
        SetUp();
    }
}

// A target whose install lock another process holds (a move of another launcher into it, or a
// launcher whose data folder it is) is refused before anything is written there.
TEST_F(MoveFixture, ATargetAnotherProcessHoldsIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(new_root);
    // Another process holds the target's install lock. The move is refused with a conflict, and
    // the whole tree is unchanged, not even a marker written.
    HeldLock other(new_root / datadir::install_lock_file);
    const std::string before = tree_snapshot(d.path());
    auto r = datadir::move_blocking(handle, old_root, new_root, pointer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::conflict);
    EXPECT_EQ(r.error().text(), "Another launcher is using that folder - pick another folder");
    EXPECT_EQ(tree_snapshot(d.path()), before);
}

TEST_F(MoveFixture, TheNoteIsGoneOnceAMoveHasSwitchedOrFailed) {
    ASSERT_TRUE(datadir::move_blocking(handle, old_root, new_root, pointer));
    EXPECT_FALSE(fs::exists(app_dir / datadir::move_note));
    // The second move fails because its target name is no UTF-8. The note is gone in that case
    // too.
    ASSERT_FALSE(datadir::move_blocking(handle, new_root, d / not_utf8, pointer));
    EXPECT_FALSE(fs::exists(app_dir / datadir::move_note));
}

TEST_F(MoveFixture, AFolderThatCannotBeWrittenIsRefusedBeforeAnythingIsCopied) {
    d.write("new/a-file", "x");
    // new/a-file is a file, so no folder can be made under it. The move stops in checking, and no
    // copying event is sent.
    auto r = datadir::move_blocking(handle, old_root, d / "new" / "a-file" / "root", pointer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Can't write to that folder");
    EXPECT_EQ(phases(), std::vector<std::string>{"checking"});
}

// The task around the file work: lock, flag, final events and the restart.
struct MoveTask : ::testing::Test {
    // Starts a TestApp whose data root holds one build file. The moving flag is set as the command
    // would set it, and TearDown clears it for the next test.
    TestApp app;
    void SetUp() override {
        ASSERT_TRUE(app.start());
        fs::create_directories(app.st->paths.data_root / "builds" / "stable");
        std::ofstream(app.st->paths.data_root / "builds/stable/f") << "data";
        lib::DATA_DIR_MOVING = true;  // as data_dir_move sets it
    }
    void TearDown() override { lib::DATA_DIR_MOVING = false; }
    // Returns whether the install lock could be taken right now. The lock taken here lives only in
    // a temporary, so the call does not keep it.
    bool try_install() { return app.st->install_lock.try_lock(app.st->paths).value().has_value(); }
};

TEST_F(MoveTask, SuccessSendsDoneThenRestartsWithLockAndFlagStillTaken) {
    fs::path target = app.dir() / "moved";
    bool restarted = false, lock_free_at_restart = true;
    // The restart callback runs inside move_task, after the done event. It checks that the install
    // lock is still taken at that point.
    datadir::move_task(app.st, target, [&] {
        restarted = true;
        lock_free_at_restart = try_install();
    });
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(lock_free_at_restart);
    // After a switch the flag stays set, because the restart follows.
    EXPECT_TRUE(lib::DATA_DIR_MOVING.load());
    auto events = app.handle->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload,
              json::parse(R"({"phase":"done","done_bytes":0,"total_bytes":0,"error":null})").value());
    EXPECT_EQ(TempDir::read(target / "builds/stable/f"), "data");
}

TEST_F(MoveTask, FailureSendsTheDisplayTextClearsTheFlagAndFreesTheLock) {
    // "blocked" is a file, so the target below it cannot be made, and the move fails in its
    // checks.
    app.dir().write("blocked", "x");
    bool restarted = false;
    // By the time "failed" is heard, a new move may start at once.
    std::optional<bool> free_when_failed;
    app.handle->on_event([&](const app::RecordingHandle::Event& e) {
        // Records, at the moment "failed" is sent, whether the flag is already clear and the lock
        // already free.
        if (e.payload["phase"] == "failed") free_when_failed = !lib::DATA_DIR_MOVING.load() && try_install();
    });
    datadir::move_task(app.st, app.dir() / "blocked" / "root", [&] { restarted = true; });
    EXPECT_EQ(free_when_failed, true);
    EXPECT_FALSE(restarted);
    EXPECT_FALSE(lib::DATA_DIR_MOVING.load());
    EXPECT_TRUE(try_install());
    auto events = app.handle->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload,
              json::parse(R"({"phase":"failed","done_bytes":0,"total_bytes":0,"error":"Can't write to that folder"})")
                  .value());
}

TEST_F(MoveTask, ATargetThatLeadsIntoTheDataFolderThroughALinkIsRefusedBeforeAnythingHappens) {
    // Here the command itself runs, so the flag starts clear, as when no move is running.
    lib::DATA_DIR_MOVING = false;
    const fs::path root = app.st->paths.data_root;
    const std::string before = tree_snapshot(root);
    fs::create_symlink(root, app.dir() / "shortcut");
    // shortcut leads to the data root, so the target resolves inside it. data_dir_move refuses it
    // before sending any event or setting the flag.
    auto r = commands::app::data_dir_move(*app.st, (app.dir() / "shortcut" / "moved").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::invalid("The new folder can't be inside the current data folder"));
    EXPECT_TRUE(app.handle->events().empty());
    EXPECT_FALSE(lib::DATA_DIR_MOVING.load());
    EXPECT_EQ(tree_snapshot(root), before);
}

TEST_F(MoveTask, AMoveWaitsForARunningInstall) {
    // The test holds the install lock, as a running install would, until install.reset().
    auto install = app.st->install_lock.try_lock(app.st->paths).value();
    ASSERT_TRUE(install);
    std::atomic<bool> finished{false};
    std::thread mover([&] {
        datadir::move_task(app.st, app.dir() / "moved", [] {});
        finished = true;
    });
    // 300 ms gives the mover time to get past the lock, if it did not wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(app.handle->events().empty());  // not even "checking" before the lock
    // Releasing the lock lets the waiting move run to done.
    install.reset();
    mover.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(app.handle->events().back().payload["phase"], "done");
}

// A launcher whose data folder is the application folder, holding a build.
struct FromTheApplicationFolder {
    // The pointer in the application folder names the application folder itself, so the started
    // app uses it as data root. A build file is then written there, its path given relative to
    // app.dir().
    TestApp app;
    FromTheApplicationFolder() {
        fs::create_directories(app.app_dir());
        EXPECT_TRUE(datadir::write_location(app.app_dir() / datadir::location_file, app.app_dir()));
        EXPECT_TRUE(app.start());
        EXPECT_EQ(app.st->paths.data_root, app.app_dir());
        app.dir().write("data/" + std::string(build::app_id) + "/builds/stable/f", "data");
        lib::DATA_DIR_MOVING = true;  // as data_dir_move sets it
    }
    ~FromTheApplicationFolder() { lib::DATA_DIR_MOVING = false; }
    fs::path pointed_root() const {
        return json::parse(TempDir::read(app.app_dir() / datadir::location_file)).value()["path"].get<std::string>();
    }
};

// The install lock's file that a move made in the folder it moves out of goes when the move ends,
// whether it switched or failed; one that an install made before stays, as the clean-up keeps the
// application folder.
TEST(MoveOutOfTheApplicationFolder, TheLockFileTheMoveMadeGoesWhenItEnds) {
    // Whether the lock file stays depends only on whether it stood before the move: the rows cover
    // a switched move with and without one, and a failed move without one.
    struct Row {
        const char* what;
        bool switches;
        bool lock_file_stood;
    };
    const Row rows[] = {
        {"switched, no lock file before", true, false},
        {"switched, a lock file before", true, true},
        {"failed, no lock file before", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FromTheApplicationFolder home;
        const fs::path lock = home.app.app_dir() / datadir::install_lock_file;
        // Creates the empty lock file before the move, as an earlier install would.
        if (row.lock_file_stood) std::ofstream(lock).flush();
        home.app.dir().write("blocked", "x");
        // "blocked" is a file, so "blocked/root" makes the move fail, while "moved" lets it
        // switch.
        const fs::path target = home.app.dir() / (row.switches ? "moved" : "blocked/root");
        datadir::move_task(home.app.st, target, [] {});
        EXPECT_EQ(home.app.handle->events().back().payload["phase"], row.switches ? "done" : "failed");
        EXPECT_EQ(fs::exists(fs::symlink_status(lock)), row.lock_file_stood);
        // Only a switch changes the pointer. A failed move leaves it naming the application
        // folder.
        EXPECT_EQ(home.pointed_root(), row.switches ? target : home.app.app_dir());
    }
}

// A target checked, then swapped for a link before the move began: the move checks it again once
// it holds the lock, as the folder the link leads to. A link to the folder holding the data root is
// refused with nothing written there; a link to an empty folder elsewhere is moved into, and the
// pointer names that folder, never the link.
TEST(MoveTaskTarget, SwappedForALinkAfterItsCheckIsCheckedAgainAndNamedAsWhereItLeads) {
    // In both rows the target is validated while it does not exist. It is then replaced by a link
    // before move_task runs.
    struct Row {
        const char* what;
        bool to_the_data_roots_folder;
    };
    for (const Row& row :
         {Row{"a link to the folder holding the data root", true}, Row{"a link to an empty folder", false}}) {
        SCOPED_TRACE(row.what);
        FromTheApplicationFolder home;
        const fs::path root = home.app.st->paths.data_root;
        const fs::path picked = home.app.dir() / "picked";
        // The folder "picked" does not exist yet, so the check accepts it and returns its path.
        const fs::path checked = datadir::validate_data_folder(root, picked.native(), home.app.st->env).value();
        // The data root's parent contains the data root, so moving into it is refused. "elsewhere"
        // is created empty.
        const fs::path leads_to = row.to_the_data_roots_folder ? root.parent_path() : home.app.dir() / "elsewhere";
        fs::create_directories(leads_to);
        const std::string before = tree_snapshot(leads_to);
        fs::create_symlink(leads_to, picked);

        datadir::move_task(home.app.st, checked, [] {});
        const json::Value last = home.app.handle->events().back().payload;
        if (row.to_the_data_roots_folder) {
            EXPECT_EQ(last["phase"], "failed");
            EXPECT_EQ(last["error"], "The new folder can't contain the current data folder");
            EXPECT_EQ(tree_snapshot(leads_to), before);
            // The refused move writes nothing where the link leads, and the pointer still names
            // the old root.
            EXPECT_EQ(home.pointed_root(), root);
        } else {
            EXPECT_EQ(last["phase"], "done");
            EXPECT_EQ(TempDir::read(leads_to / "builds/stable/f"), "data");
            // The pointer names the folder the link leads to, not the link "picked".
            EXPECT_EQ(home.pointed_root(), leads_to);
        }
    }
}

}  // namespace
}  // namespace qelm::test
