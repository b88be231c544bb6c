/*
 * Checks that the launcher's folder helpers, working beneath a root registered with add_own_root,
 * turn whatever stands where one of their folders belongs into a real folder before going on. A
 * link, pipe or dangling link is replaced; a stray file is moved aside under a "<name>.bad-<time>"
 * name. Reads, removals and folder listings never follow a link out of the root. Each test builds
 * a fresh Fixture, plants something, and compares tree_snapshot of the outside tree before and
 * after to show nothing there changed. Folders registered with add_player_folder keep their links,
 * and open_parent_beneath refuses links that lead out of a game folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::tree_snapshot;

// A root of the launcher's own beside an outside folder holding something to lose.
struct Fixture {
    // Declared first because root and outside are built from it, and members are initialised in
    // declaration order.
    TempDir dir;
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";
    Fixture() {
        // A file nested two folders deep in the outside tree, so any write or removal that went
        // through a link would change its snapshot.
        dir.write("outside/important/sub/data.txt", "keep");
        fs::create_directories(root);
        // Only paths beneath a registered root are the helpers' own;
        // ClaimingAFileOutsideEveryOwnRootIsRefused shows that paths elsewhere are refused.
        add_own_root(root);
    }
    // symlink_status does not follow links, so a link to a folder does not count here; only a real
    // directory does.
    bool is_folder(const fs::path& p) const { return fs::is_directory(fs::symlink_status(p)); }
};

// What may stand where one of the launcher's folders belongs.
struct Plant {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
};
// The relative link is made at root/builds/stable, so "../../outside" resolves from root/builds to
// dir/outside, the same folder the first row links to by absolute path.
const Plant planted_folders[] = {
    {"link to an outside folder", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }},
    {"relative link out", [](auto& at, auto&) { fs::create_symlink("../../outside", at); }},
    {"dangling link", [](auto& at, auto&) { fs::create_symlink("/nonexistent/qelm", at); }},
    {"pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
};

// Every way a file or folder is made beneath a root; the file lies three folders deep.
using Write = Status (*)(const fs::path& file);
// Each entry takes the path of a file three folders beneath root and must make every missing
// folder on the way.
const std::pair<const char*, Write> writes[] = {
    {"write_file", [](const fs::path& f) { return write_file(f, "new"); }},
    {"write_json_atomic",
     [](const fs::path& f) { return fsutil::write_json_atomic(f, json::Value("new"), fsutil::max_document_bytes); }},
    {"make_folders", [](const fs::path& f) { return make_folders(f); }},
    {"rename into it",
     [](const fs::path& f) -> Status {
         // The staged file is written three levels up, at root/builds/staged, so that only the
         // rename has to build stable/0.3.0.
         TRY(write_file(f.parent_path().parent_path().parent_path() / "staged", "new"));
         return files::rename(f.parent_path().parent_path().parent_path() / "staged", f);
     }},
};

// Runs every kind of write against every planted obstacle, four by four, each in its own fixture.
TEST(OwnFolders, ALinkWhereAFolderBelongsIsReplacedForEveryKindOfWrite) {
    for (const auto& [name, write] : writes) {
        for (const auto& p : planted_folders) {
            SCOPED_TRACE(std::string(name) + ", " + p.what);
            Fixture fx;
            // builds is a real folder, so the only thing in the way is what is planted at stable.
            fs::create_directories(fx.root / "builds");
            p.plant(fx.root / "builds" / "stable", fx.outside);
            const std::string before = tree_snapshot(fx.outside);
            fs::path file = fx.root / "builds" / "stable" / "0.3.0" / "client.jar";
            // gtest evaluates the streamed message only when the assertion fails, so the write
            // runs a second time only to fetch its error.
            ASSERT_TRUE(write(file)) << write(file).error().debug();
            EXPECT_TRUE(fx.is_folder(fx.root / "builds" / "stable"));
            // symlink_status is used because make_folders leaves a folder and the others leave a
            // file at this path, and exists must not follow a link.
            EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
            // An unchanged snapshot shows the write did not pass through a link into the outside
            // tree.
            EXPECT_EQ(tree_snapshot(fx.outside), before);
        }
    }
}

// A link that stays inside the root is still a link: the folders it leads to (all there, so
// the quick way down would find them) are never written through it.
TEST(OwnFolders, ALinkToAFolderInsideTheRootIsReplacedToo) {
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        Fixture fx;
        // The shared folder already holds the full target path, so following the link would reach
        // an existing client.jar without having to make anything.
        fx.dir.write("root/shared/0.3.0/client.jar", "the shared one");
        fs::create_directories(fx.root / "builds");
        // The link is resolved from root/builds, so "../shared" leads to root/shared, inside the
        // root.
        fs::create_symlink("../shared", fx.root / "builds" / "stable");
        const std::string before = tree_snapshot(fx.root / "shared");
        fs::path file = fx.root / "builds" / "stable" / "0.3.0" / "client.jar";
        ASSERT_TRUE(write(file)) << write(file).error().debug();
        EXPECT_TRUE(fx.is_folder(fx.root / "builds" / "stable"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        // client.jar in shared still holds "the shared one", so no write went through the link.
        EXPECT_EQ(tree_snapshot(fx.root / "shared"), before);
    }
}

// The names that hold what was kept aside from `at`, with what each holds.
std::map<std::string, std::string> kept_aside(const fs::path& at) {
    // Keyed by name, so the result comes back in sorted order and each kept copy appears once.
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::directory_iterator(at.parent_path())) {
        const std::string name = e.path().filename();
        // Matches only siblings named after at plus ".bad-". For at = root/builds/stable, a file
        // "stable.bad-42" is kept and "stable2" is not.
        if (name.starts_with(at.filename().native() + ".bad-")) kept[name] = TempDir::read(e.path());
    }
    return kept;
}

TEST(OwnFolders, AStrayFileWhereAFolderBelongsIsKeptAsideForEveryKindOfWrite) {
    // One stray file per round, at each of the three depths on the way to client.jar.
    const char* const places[] = {"builds", "builds/stable", "builds/stable/0.3.0"};
    for (const auto& [name, write] : writes) {
        for (const char* place : places) {
            SCOPED_TRACE(fmt::format("{}, a file at {}", name, place));
            Fixture fx;
            // With place "builds/stable", builds is made as a folder and stable is a file holding
            // "mine".
            fx.dir.write(std::string("root/") + place, "mine");
            // Taken before the write, so the time in the kept name can be bounded from both sides.
            const auto before = fsutil::now_unix();
            fs::path file = fx.root / "builds" / "stable" / "0.3.0" / "client.jar";
            ASSERT_TRUE(write(file)) << write(file).error().debug();
            EXPECT_TRUE(fx.is_folder(fx.root / place));
            EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
            const auto kept = kept_aside(fx.root / place);
            // Exactly one copy is kept aside, and it is the stray file at this depth.
            ASSERT_EQ(kept.size(), 1u);
            const std::string& kept_name = kept.begin()->first;
            // Reads the number after ".bad-", which is five characters long. A name
            // "stable.bad-42" gives 42.
            const auto time = std::stoull(kept_name.substr(kept_name.find(".bad-") + 5));
            // The kept name carries unix seconds taken during the write, between the two now_unix
            // readings.
            EXPECT_GE(time, before);
            EXPECT_LE(time, fsutil::now_unix());
            EXPECT_EQ(kept.begin()->second, "mine");
        }
    }
}

// Three stray files in a row meet the same place, and each must get its own kept name.
TEST(OwnFolders, AStrayFileKeptAsideNeverReplacesAnEarlierOne) {
    Fixture fx;
    for (const char* content : {"first", "second", "third"}) {
        fx.dir.write("root/cache", content);
        // make_folders moves the stray file aside and puts an empty folder in its place.
        ASSERT_TRUE(make_folders(fx.root / "cache"));
        // fs::remove deletes only an empty folder, which clears the place for the next round's
        // stray file.
        ASSERT_TRUE(fs::remove(fx.root / "cache"));
    }
    std::multiset<std::string> contents;
    for (const auto& [name, content] : kept_aside(fx.root / "cache")) contents.insert(content);
    // The three rounds can fall in the same second, so names made only from the time would
    // collide. The multiset requires all three contents to survive.
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second", "third"}));
}

// The files of one download batch meet what stands where their folder belongs all at once: each
// writer finds the one fresh folder, none fails, and nothing goes outside or into a kept copy.
TEST(OwnFolders, WritersThatMeetTheSameLinkOrStrayFileAtOnceShareOneFreshFolder) {
    // Eight threads each write a different file into the same missing 0.3.0 folder.
    constexpr int writers = 8;
    const std::pair<const char*, void (*)(const fs::path&, const fs::path&)> plants[] = {
        {"link to an outside folder", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }},
        {"stray file", [](auto& at, auto&) { write_file(at, "mine").value(); }},
    };
    for (const auto& [what, plant] : plants) {
        // The writers must meet in the same instant; rounds make that likely on any machine.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", what, round));
            Fixture fx;
            const fs::path at = fx.root / "builds" / "stable";
            fs::create_directories(at.parent_path());
            plant(at, fx.outside);
            const std::string before = tree_snapshot(fx.outside);
            // Every thread arrives and waits, so none starts its write until all eight are ready.
            std::latch start(writers);
            // Each thread writes only its own slot, so the vector needs no lock, and join makes
            // the writes visible here.
            std::vector<std::optional<AppError>> errors(writers);
            std::vector<std::thread> threads;
            for (int i = 0; i < writers; ++i)
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    if (auto w = write_file(at / "0.3.0" / fmt::format("f{}", i), "new"); !w) errors[i] = w.error();
                });
            for (auto& t : threads) t.join();
            for (int i = 0; i < writers; ++i) {
                ASSERT_FALSE(errors[i]) << errors[i]->debug();
                // Each writer's own file holds its content, so no writer's file was lost when the
                // place was replaced.
                EXPECT_EQ(TempDir::read(at / "0.3.0" / fmt::format("f{}", i)), "new") << i;
            }
            EXPECT_TRUE(fx.is_folder(at));
            EXPECT_EQ(tree_snapshot(fx.outside), before);
            const auto kept = kept_aside(at);
            // A stray file is kept aside exactly once across all eight writers; a link is replaced
            // and leaves no kept copy.
            EXPECT_EQ(kept.size(), std::string_view(what) == "stray file" ? 1u : 0u);
            // Every kept copy holds the stray "mine", never a writer's "new".
            for (const auto& [name, content] : kept) EXPECT_EQ(content, "mine") << name;
        }
    }
}

// Only a write makes the folder; a read or a removal finds nothing of ours there.
TEST(OwnFolders, ReadsAndRemovalsLeaveAStrayFileWhereItIs) {
    Fixture fx;
    // TempDir::write returns the path it wrote, here a file at stable where a folder would belong.
    const fs::path at = fx.dir.write("root/builds/stable", "mine");
    // claim_file reports no file under the stray file and leaves it in place.
    EXPECT_EQ(claim_file(at / "client.jar").value(), std::nullopt);
    // A removal beneath a non-folder counts as success with nothing to remove.
    EXPECT_TRUE(remove_tree(at / "client.jar"));
    // Without Create::yes, a stray file is not turned into a folder, so the open fails.
    EXPECT_FALSE(open_folder(at, Create::no));
    EXPECT_EQ(TempDir::read(at), "mine");
    EXPECT_TRUE(kept_aside(at).empty());
}

TEST(OwnFolders, RemovalNeverReachesThroughALink) {
    // Removal is tried on the link itself and on a path that goes through it.
    const std::pair<const char*, const char*> rows[] = {
        {"the path itself", "builds/stable"},
        {"a folder on the way", "builds/stable/0.2.0"},
    };
    for (const auto& [what, rel] : rows) {
        SCOPED_TRACE(what);
        Fixture fx;
        fs::create_directories(fx.root / "builds");
        fs::create_symlink(fx.outside, fx.root / "builds" / "stable");
        // A second link, beside stable, reaches into the outside tree, so removing builds must
        // also leave it unfollowed.
        fs::create_symlink(fx.outside / "important", fx.root / "builds" / "inner");
        const std::string before = tree_snapshot(fx.outside);
        // Both rows succeed: one removes the link, the other finds nothing of ours beneath it.
        ASSERT_TRUE(remove_tree(fx.root / rel));
        ASSERT_TRUE(remove_tree(fx.root / "builds"));
        // builds is gone entirely, links included, while the outside tree is unchanged.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fx.root / "builds")));
        EXPECT_EQ(tree_snapshot(fx.outside), before);
    }
}

TEST(OwnFolders, AFolderListedAndEmptiedFromItsDescriptorNeverReachesOut) {
    Fixture fx;
    // A real subtree with a file, which must be removed recursively.
    fx.dir.write("root/builds/stable/0.1.0/lib/a.jar", "jar");
    fs::create_symlink(fx.outside, fx.root / "builds" / "stable" / "0.2.0");
    // A link deep inside the real subtree; emptying 0.1.0 must remove it without following it.
    fs::create_symlink(fx.outside / "important", fx.root / "builds" / "stable" / "0.1.0" / "lib" / "out");
    const std::string before = tree_snapshot(fx.outside);
    // One descriptor is reused for the two listings and for the removals.
    UniqueFd dir = open_folder(fx.root / "builds" / "stable", Create::no).value();
    for (int round = 0; round < 2; ++round) {  // each listing reads from the start
        auto names = list_folder(dir.get(), fx.root / "builds" / "stable").value();
        // Listing order is not fixed, so names are sorted before comparing. The link 0.2.0 is
        // listed under its own name.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"0.1.0", "0.2.0"}));
    }
    const auto names = list_folder(dir.get(), fx.root / "builds" / "stable").value();
    // remove_at works relative to the descriptor: it removes 0.1.0 with its contents and removes
    // 0.2.0 as a link only.
    for (const auto& name : names) ASSERT_TRUE(remove_at(dir.get(), name));
    EXPECT_TRUE(fs::is_empty(fx.root / "builds" / "stable"));
    EXPECT_EQ(tree_snapshot(fx.outside), before);
}

TEST(OwnFolders, AFilesPlaceHoldsAFileOrIsCleared) {
    // length is what claim_file must return: a file's size in bytes, or nullopt when no file may
    // stay.
    struct Row {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& outside);
        std::optional<std::uint64_t> length;
    } rows[] = {
        {"nothing", [](auto&, auto&) {}, std::nullopt},
        {"the file", [](auto& at, auto&) { write_file(at, "jar").value(); }, 3},
        {"a folder with files in it", [](auto& at, auto&) { write_file(at / "inner" / "file", "planted").value(); },
         std::nullopt},
        {"a link to a folder outside", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }, std::nullopt},
        {"a link to a file outside",
         [](auto& at, auto& outside) { fs::create_symlink(outside / "important/sub/data.txt", at); }, std::nullopt},
        {"a pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture fx;
        const fs::path at = fx.root / "shared" / "versions" / "26.3" / "client.jar";
        // The parent folders exist, so only the last place holds the planted thing.
        fs::create_directories(at.parent_path());
        r.plant(at, fx.outside);
        const std::string before = tree_snapshot(fx.outside);
        auto claimed = claim_file(at);
        ASSERT_TRUE(claimed) << claimed.error().debug();
        EXPECT_EQ(*claimed, r.length);
        // The place still exists only when it held a regular file; anything else, whether folder,
        // link or pipe, is cleared.
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), r.length.has_value());
        // Clearing a link to a file outside removes the link, and data.txt keeps its content.
        EXPECT_EQ(tree_snapshot(fx.outside), before);
    }
    Fixture fx;
    // A missing parent folder yields no file and no error.
    auto missing_folder = claim_file(fx.root / "shared" / "client.jar");
    ASSERT_TRUE(missing_folder);
    EXPECT_EQ(*missing_folder, std::nullopt);
    EXPECT_FALSE(fs::exists(fx.root / "shared")) << "nothing is made";
}

// A file's place outside the own trees is refused before anything is looked at, so a link on
// the way never leads the removal to the player's files.
TEST(OwnFolders, ClaimingAFileOutsideEveryOwnRootIsRefused) {
    struct Row {
        const char* what;
        // Each row builds its own situation in the fixture and returns the path to claim.
        fs::path (*path)(const Fixture& fx);
    } rows[] = {
        {"beneath a game folder, through a folder link",
         [](const Fixture& fx) {
             fs::path game = fx.root / "instances" / "p1";
             fs::create_directories(game);
             // instances becomes a player folder, whose links are kept, so shared leads outside
             // while still lying under the own root's path.
             add_player_folder(fx.root / "instances");
             fs::create_directory_symlink(fx.outside, game / "shared");
             return game / "shared" / "important";
         }},
        {"a folder of the player's elsewhere, through a folder link",
         [](const Fixture& fx) {
             // The link sits in the temp dir, outside every root, like a folder of the player's
             // elsewhere.
             fs::create_directory_symlink(fx.outside, fx.dir / "linked");
             return fx.dir / "linked" / "important";
         }},
        {"outside, without a link", [](const Fixture& fx) { return fx.outside / "important"; }},
        {"an own root itself", [](const Fixture& fx) { return fx.root; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture fx;
        const fs::path path = r.path(fx);
        const std::string before = tree_snapshot(fx.outside);
        auto claimed = claim_file(path);
        // Compared before the result is checked, so a wrongful claim that touched the outside tree
        // is also reported.
        EXPECT_EQ(tree_snapshot(fx.outside), before);
        EXPECT_FALSE(claimed) << "claimed " << path;
        if (!claimed) {
            // The refusal is an io error naming the path as given.
            EXPECT_EQ(claimed.error(), AppError::io(path.native() + ": not in the launcher's own folders"));
        }
        EXPECT_TRUE(fs::is_directory(fx.root));
    }
}

TEST(OwnFolders, ReadsAndRemovalsDoNotCreateFolders) {
    Fixture fx;
    // Removing a path whose folders are all missing succeeds, and none of them is created.
    EXPECT_TRUE(remove_tree(fx.root / "cache" / "a" / "b"));
    EXPECT_FALSE(open_folder(fx.root / "cache", Create::no));
    EXPECT_FALSE(fs::exists(fx.root / "cache"));
}

TEST(OwnFolders, PlayersFoldersInsideARootKeepTheirLinks) {
    Fixture fx;
    // Links beneath a registered player folder are left alone and may be written through.
    add_player_folder(fx.root / "instances");
    fs::create_directories(fx.root / "instances" / "p1");
    fs::create_directories(fx.outside / "mods");
    fs::create_symlink(fx.outside / "mods", fx.root / "instances" / "p1" / "mods");
    // The write goes through the mods link into the outside folder rather than replacing the link.
    ASSERT_TRUE(write_file(fx.root / "instances" / "p1" / "mods" / "a.jar", "jar"));
    EXPECT_TRUE(fs::is_symlink(fx.root / "instances" / "p1" / "mods"));
    EXPECT_EQ(TempDir::read(fx.outside / "mods" / "a.jar"), "jar");
}

TEST(OwnFolders, BeneathAPlayersFolderLinksMayNotLeadOut) {
    struct Row {
        const char* what;
        void (*plant)(const fs::path& game, const fs::path& outside);
        // Whether open_parent_beneath succeeds for logs/launcher-output.log.
        bool written;
    } rows[] = {
        {"no logs folder yet", [](auto&, auto&) {}, true},
        {"a link inside the game folder",
         [](auto& game, auto&) {
             fs::create_directories(game / "elsewhere");
             // A relative link that resolves to game/elsewhere, which stays inside the game folder
             // and is therefore accepted.
             fs::create_symlink("elsewhere", game / "logs");
         },
         true},
        {"a link out", [](auto& game, auto& outside) { fs::create_symlink(outside, game / "logs"); }, false},
        {"a link up and out", [](auto& game, auto&) { fs::create_symlink("../outside", game / "logs"); }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture fx;
        // The game folder lies outside the own root, so these checks work beneath any folder
        // passed in.
        fs::path game = fx.dir / "game";
        fs::create_directories(game);
        r.plant(game, fx.outside);
        const std::string before = tree_snapshot(fx.outside);
        // In the first row logs does not exist yet; the file created afterwards shows the parent
        // was made.
        auto at = open_parent_beneath(game, "logs/launcher-output.log");
        EXPECT_EQ(at.has_value(), r.written);
        if (at) {
            // The returned place is opened for writing with truncation, creating
            // launcher-output.log in the logs folder.
            ASSERT_TRUE(open_for_write(*at, WriteMode::truncate));
            EXPECT_TRUE(fs::exists(game / "logs" / "launcher-output.log"));
        } else {
            // A link leading out gives an io error, and nothing in the outside tree changes.
            EXPECT_EQ(at.error().kind(), AppError::Kind::io);
        }
        EXPECT_EQ(tree_snapshot(fx.outside), before);
    }
}

}  // namespace
}  // namespace qelm::files
