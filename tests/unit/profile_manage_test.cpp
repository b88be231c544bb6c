#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "records/datadir/location.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/input.hpp"
#include "records/profiles/store.hpp"
#include "support/eventually.hpp"
#include "support/failure.hpp"
#include "support/held_lock.hpp"
#include "support/planted.hpp"
#include "support/profile_fixtures.hpp"
#include "support/tree_snapshot.hpp"
#include "workflows/launch/launch.hpp"
#include "workflows/profiles/manage.hpp"
#include "workflows/views/profile_view.hpp"

namespace qelm::profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeldLock;
using test::StoreFixture;
using test::TempDir;

ProfileInput input_named(std::string name) {
    ProfileInput in;
    in.name = std::move(name);
    return in;
}

TEST(ProfileManage, CreateFromAnEmptyInputGivesTheDefaultValuesUnderANewId) {
    StoreFixture fx;
    auto p = create_profile(fx.store, *json::decode<ProfileInput>(json::Value::object()));
    ASSERT_TRUE(p) << p.error().debug();
    EXPECT_TRUE(std::regex_match(p->id, std::regex("[0-9a-f]{12}"))) << p->id;
    Profile expected = Profile::make_default();
    expected.id = p->id;
    expected.created_at = p->created_at;
    EXPECT_EQ(*p, expected);
    EXPECT_EQ(load_profile(fx.store, p->id).value(), *p);
    EXPECT_NE(new_profile_id(fx.store), p->id);
}

TEST(ProfileManage, InvalidInputWritesNothingAndIsReportedBeforeTheLookup) {
    StoreFixture fx;
    EXPECT_EQ(test::error_of(create_profile(fx.store, input_named(" "))),
              AppError::invalid("Profile name must be 1-48 characters"));
    EXPECT_FALSE(fs::exists(fx.store.paths.app_dir));
    EXPECT_EQ(test::error_of(update_profile(fx.store, "ghost", input_named(""))),
              AppError::invalid("Profile name must be 1-48 characters"));
    EXPECT_EQ(test::error_of(update_profile(fx.store, "ghost", input_named("x"))),
              AppError::not_found("That profile no longer exists"));
    EXPECT_EQ(test::error_of(update_profile(fx.store, "bad_id", input_named("x"))),
              AppError::invalid("bad profile id"));
}

TEST(ProfileManage, UpdateKeepsIdAndTimes) {
    StoreFixture fx;
    fx.home.write("app/profiles/default.json", R"({"id": "default", "created_at": 3, "last_played": 4})");
    auto p = update_profile(fx.store, "default", input_named("  Renamed "));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "default");
    EXPECT_EQ(p->name, "Renamed");
    EXPECT_EQ(p->created_at, 3u);
    EXPECT_EQ(p->last_played, 4u);
    EXPECT_EQ(load_profile(fx.store, "default").value(), *p);
}

TEST(ProfileManage, DuplicateNameIsCutToFortyEightCharacters) {
    StoreFixture fx;
    std::string n48, n45;
    for (int i = 0; i < 48; ++i) n48 += "\u00e9";
    n45 = std::string(45, 'n');
    for (const auto& [name, expected] : {std::pair{n48, n48}, std::pair{n45, n45 + " (c"},
                                         std::pair{std::string("Mine"), std::string("Mine (copy)")}}) {
        auto src = create_profile(fx.store, input_named(name));
        ASSERT_TRUE(src);
        auto copy = duplicate_profile(fx.store, src->id);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->name, expected);
        EXPECT_NE(copy->id, src->id);
    }
}

TEST(ProfileManage, DuplicateCopiesRegularModFilesFromACustomFolderIntoItsOwn) {
    StoreFixture fx;
    fs::path custom = fx.home.path() / "custom";
    fx.home.write("custom/mods/a.qelmm", "A");
    fx.home.write("custom/mods/.qelm-launcher.json", "{\"mods\": []}");
    fx.home.write("custom/mods/sub/inner.qelmm", "I");
    fx.home.write("elsewhere.qelmm", "E");
    fs::create_symlink(fx.home.path() / "elsewhere.qelmm", custom / "mods" / "link.qelmm");
    fx.home.write("app/profiles/src.json",
                  R"({"id": "src", "game_dir": ")" + custom.string() + R"(", "last_played": 9, "created_at": 1})");

    auto copy = duplicate_profile(fx.store, "src");
    ASSERT_TRUE(copy) << copy.error().debug();
    EXPECT_FALSE(copy->game_dir);
    EXPECT_FALSE(copy->last_played);
    EXPECT_GT(copy->created_at, 1u);
    fs::path mods = fx.store.paths.instances_dir / copy->id / "mods";
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(mods)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"a.qelmm", ".qelm-launcher.json"}));
    EXPECT_EQ(TempDir::read(mods / "a.qelmm"), "A");
    EXPECT_EQ(load_profile(fx.store, copy->id).value(), *copy);
}

TEST(ProfileManage, CopiedModsNeverWriteThroughOrCopyWhatIsPlanted) {
    // Planted at a copy's name in the target, and beside a mod in the source.
    for (const auto& p : test::planted_kinds) {
        SCOPED_TRACE(p.what);
        TempDir dir;
        auto outside = dir.write("outside", "keep");
        dir.write("from/a.qelmm", "A");
        p.plant(dir / "from/b.qelmm", outside);
        fs::create_directories(dir / "to");
        p.plant(dir / "to/a.qelmm", outside);

        ASSERT_TRUE(copy_mods(dir / "from", dir / "to"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "to/a.qelmm")));
        EXPECT_EQ(fs::hard_link_count(dir / "to/a.qelmm"), 1u);
        EXPECT_EQ(TempDir::read(dir / "to/a.qelmm"), "A");
        // A hard link in the source is the player's regular file: copied as a file of its own.
        bool hard = std::string_view(p.what) == "hard link";
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / "to/b.qelmm")), hard);
        if (hard) {
            EXPECT_EQ(fs::hard_link_count(dir / "to/b.qelmm"), 1u);
        }
        EXPECT_EQ(TempDir::read(outside), "keep");
    }
}

TEST(ProfileManage, DuplicateWithoutModsFolderCopiesNothing) {
    StoreFixture fx;
    auto src = create_profile(fx.store, input_named("x"));
    ASSERT_TRUE(src) << src.error().debug();
    auto copy = duplicate_profile(fx.store, src->id);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(fs::exists(fx.store.paths.instances_dir / copy->id));
    EXPECT_EQ(test::error_of(duplicate_profile(fx.store, "ghost")),
              AppError::not_found("That profile no longer exists"));
}

TEST(ProfileManage, DeleteRules) {
    StoreFixture fx;
    EXPECT_EQ(test::error_of(delete_profile(fx.store, "default", true)),
              AppError::invalid("The default profile can't be deleted"));
    EXPECT_EQ(test::error_of(delete_profile(fx.store, "ghost", true)),
              AppError::not_found("That profile no longer exists"));

    // Managed folder removed with its content.
    auto a = create_profile(fx.store, input_named("a")).value();
    fx.home.write("app/instances/" + a.id + "/mods/x.qelmm", "x");
    ASSERT_TRUE(delete_profile(fx.store, a.id, true));
    EXPECT_FALSE(fs::exists(fx.store.paths.instances_dir / a.id));
    EXPECT_FALSE(fs::exists(fx.store.paths.profiles_dir / (a.id + ".json")));

    // Kept when not asked; a missing folder is no failure.
    auto b = create_profile(fx.store, input_named("b")).value();
    fx.home.write("app/instances/" + b.id + "/keep", "k");
    ASSERT_TRUE(delete_profile(fx.store, b.id, false));
    EXPECT_TRUE(fs::exists(fx.store.paths.instances_dir / b.id / "keep"));
    auto c = create_profile(fx.store, input_named("c")).value();
    EXPECT_TRUE(delete_profile(fx.store, c.id, true));

    // A custom folder is never removed.
    ProfileInput custom_in = input_named("d");
    custom_in.game_dir = (fx.home.path() / "mine").string();
    fx.home.write("mine/save", "s");
    auto d = create_profile(fx.store, custom_in).value();
    ASSERT_TRUE(delete_profile(fx.store, d.id, true));
    EXPECT_TRUE(fs::exists(fx.home.path() / "mine" / "save"));

    // An instance folder that is a link: the link goes, its target stays.
    auto e = create_profile(fx.store, input_named("e")).value();
    fx.home.write("target/data", "t");
    fs::create_directories(fx.store.paths.instances_dir);
    fs::create_directory_symlink(fx.home.path() / "target", fx.store.paths.instances_dir / e.id);
    ASSERT_TRUE(delete_profile(fx.store, e.id, true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.store.paths.instances_dir / e.id)));
    EXPECT_TRUE(fs::exists(fx.home.path() / "target" / "data"));

    // Mock mode: the mock instances are managed too.
    *fx.mock = true;
    auto m = create_profile(fx.store, input_named("m")).value();
    fx.home.write("app/mock/instances/" + m.id + "/x", "x");
    ASSERT_TRUE(delete_profile(fx.store, m.id, true));
    EXPECT_FALSE(fs::exists(fx.store.paths.app_dir / "mock" / "instances" / m.id));
}

TEST(ProfileManage, ALinkOutOfTheApplicationFolderIsNeverWrittenOrRemovedThrough) {
    struct Row {
        const char* what;
        const char* link;  // in the application folder, to the outside folder
        bool own_game_folder;  // else the profile names a game folder of the player's
        std::function<void(StoreFixture&, const std::string& id)> act;
    } rows[] = {
        {"deleting a profile", "profiles", false,
         [](StoreFixture& fx, const std::string& id) { ASSERT_TRUE(delete_profile(fx.store, id, false)); }},
        {"deleting a game folder", "instances", true,
         [](StoreFixture& fx, const std::string& id) { ASSERT_TRUE(delete_profile(fx.store, id, true)); }},
        {"duplicating a profile's mods", "instances", false,
         [](StoreFixture& fx, const std::string& id) {
             auto copy = duplicate_profile(fx.store, id);
             ASSERT_TRUE(copy) << copy.error().debug();
             EXPECT_EQ(TempDir::read(fx.store.paths.instances_dir / copy->id / "mods/a.qelmm"), "A");
         }},
        {"listing the profiles", "profiles", false,
         [](StoreFixture& fx, const std::string&) { ASSERT_TRUE(list_profiles(fx.store)); }},
        {"preparing a game folder", "instances", true,
         [](StoreFixture& fx, const std::string& id) {
             auto dir = prepare_game_folder(fx.store, id);
             ASSERT_TRUE(dir) << dir.error().debug();
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(fx.store.paths.instances_dir)));
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        StoreFixture fx;
        datadir::claim_folders(fx.store.paths);
        ProfileInput in = input_named("linked");
        if (!r.own_game_folder) in.game_dir = (fx.home.path() / "custom").string();
        fx.home.write("custom/mods/a.qelmm", "A");
        const std::string id = create_profile(fx.store, in).value().id;
        // Outside: what the link leads to, with files at the names the launcher would use.
        TempDir elsewhere;
        for (const std::string& stored : {id, std::string(default_id)})
            elsewhere.write(stored + ".json", TempDir::read(fx.store.paths.profiles_dir / (stored + ".json")));
        elsewhere.write(id + "/saves/world", "mine");
        elsewhere.write("other/file", "mine");
        const std::string before = test::tree_snapshot(elsewhere.path());
        const fs::path link = fx.store.paths.app_dir / r.link;
        if (std::string_view(r.link) == "profiles") fs::remove(link / (id + ".json"));
        fs::remove_all(link);
        fs::create_directory_symlink(elsewhere.path(), link);

        r.act(fx, id);
        EXPECT_EQ(test::tree_snapshot(elsewhere.path()), before);
    }
}

TEST(ProfileManage, GameFolderIsCreatedForOpening) {
    StoreFixture fx;
    auto p = create_profile(fx.store, input_named("p")).value();
    auto dir = prepare_game_folder(fx.store, p.id);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fx.store.paths.instances_dir / p.id);
    EXPECT_TRUE(fs::is_directory(*dir));
    auto d = prepare_game_folder(fx.store, "default");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, fx.store.paths.default_game_dir);
    EXPECT_TRUE(fs::is_directory(*d));
}

// The files in a profiles folder, sorted.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

// Runs `fn(thread)` on many threads that start together.
template <class F>
void all_at_once(int threads, F fn) {
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            fn(t);
        });
    for (auto& th : pool) th.join();
}

TEST(ProfileManage, OverlappingUpdatesOfOneProfileNeverTearIt) {
    for (bool on_default : {false, true}) {
        SCOPED_TRACE(on_default ? "default" : "created");
        StoreFixture fx;
        // Sixteen writers in a row on a busy disk may wait longer than the lock's limit; a
        // conflict is no tear, and the limit is not what this test is about.
        fx.store.lock_wait = std::chrono::minutes(10);
        std::string id = on_default ? std::string(default_id) : create_profile(fx.store, input_named("P")).value().id;
        ASSERT_TRUE(list_profiles(fx.store));
        std::mutex faults_mutex;
        std::vector<std::string> faults;
        auto fault = [&](std::string what) {
            std::lock_guard g(faults_mutex);
            faults.push_back(std::move(what));
        };
        all_at_once(16, [&](int t) {
            for (int i = 0; i < 25; ++i) {
                auto p = update_profile(fx.store, id, input_named(fmt::format("name {} {}", t, i)));
                if (!p) fault("update: " + p.error().debug());
                else if (p->id != id) fault("update answered " + p->id);
                auto list = list_profiles(fx.store);
                if (!list) fault("list: " + list.error().debug());
                else if (std::ranges::count_if(*list, [&](const Profile& q) { return q.id == id; }) != 1)
                    fault("the list does not hold the profile once");
            }
        });
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_TRUE(read_profile_file(profile_file(fx.store, id).value()));
        std::vector<std::string> want{"default.json"};
        if (!on_default) want.push_back(id + ".json");
        std::ranges::sort(want);
        EXPECT_EQ(files_in(profiles_dir(fx.store)), want);  // no damaged copies, no temporary files
    }
}

// Threads that each change their own field of one profile, many times over, never undo one
// another's changes: each change reads, changes and writes the file as one step. A reader
// watching the file sees every field only move forward, and every last change stays.
TEST(ProfileManage, ChangesOfOneProfileFromManyThreadsAllStay) {
    constexpr long steps = 40;
    // One thread's changes (step i of `steps`), and which of its steps a profile shows (-1: none).
    struct Writer {
        std::function<bool(const ProfileStore&, const std::string&, long)> step;
        std::function<long(const Profile&)> seen;
    };
    auto step_in = [](std::string_view text, std::string_view prefix) {
        return text.starts_with(prefix) ? std::stol(std::string(text.substr(prefix.size()))) : -1;
    };
    // As the commands do it: the editor's whole input, and a launch's time.
    const Writer editor{[](const ProfileStore& s, const std::string& id, long i) {
                            return update_profile(s, id, input_named(fmt::format("edit {}", i))).has_value();
                        },
                        [=](const Profile& p) { return step_in(p.name, "edit "); }};
    const Writer launch{[](const ProfileStore& s, const std::string& id, long) {
                            return launch::mark_profile_played(s, id).has_value();
                        },
                        [](const Profile& p) { return p.last_played ? steps - 1 : -1L; }};
    // Through the store's one read-change-write.
    auto own = [](auto field, auto value, std::function<long(const Profile&)> seen) {
        return Writer{[=](const ProfileStore& s, const std::string& id, long i) {
                          return change_profile(s, id, [&](Profile& p) { p.*field = value(i); }).has_value();
                      },
                      std::move(seen)};
    };
    struct Row {
        const char* name;
        std::vector<Writer> writers;
    };
    const Row rows[] = {
        {"an edit beside a launch", {editor, launch}},
        {"five fields",
         {own(
              &Profile::name, [](long i) { return fmt::format("name {}", i); },
              [=](const Profile& p) { return step_in(p.name, "name "); }),
          own(
              &Profile::icon, [](long i) { return fmt::format("icon {}", i); },
              [=](const Profile& p) { return step_in(p.icon, "icon "); }),
          own(
              &Profile::width, [](long i) { return static_cast<std::uint32_t>(5000 + i); },
              [](const Profile& p) { return p.width >= 5000 ? static_cast<long>(p.width) - 5000 : -1L; }),
          own(
              &Profile::extra_args, [](long i) { return fmt::format("--step {}", i); },
              [=](const Profile& p) { return step_in(p.extra_args, "--step "); }),
          own(
              &Profile::last_played, [](long i) { return std::optional<std::uint64_t>(100 + i); },
              [](const Profile& p) { return p.last_played ? static_cast<long>(*p.last_played) - 100 : -1L; })}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFixture fx;
        fx.store.lock_wait = std::chrono::minutes(10);  // as above: no test of the limit
        const std::string id = create_profile(fx.store, input_named("P")).value().id;
        const fs::path file = profile_file(fx.store, id).value();
        const std::size_t n = row.writers.size();
        std::atomic<int> failed{0};
        std::atomic<std::size_t> running{n};
        std::vector<int> undone(n, 0);
        std::jthread watcher([&] {
            std::vector<long> latest(n, -1);
            while (running.load() > 0) {
                auto p = read_profile_file(file);
                if (!p) {
                    ++failed;
                    continue;
                }
                for (std::size_t t = 0; t < n; ++t) {
                    long now = row.writers[t].seen(*p);
                    if (now < latest[t]) ++undone[t];
                    latest[t] = std::max(latest[t], now);
                }
            }
        });
        all_at_once(static_cast<int>(n), [&](int t) {
            for (long i = 0; i < steps; ++i)
                if (!row.writers[t].step(fx.store, id, i)) ++failed;
            --running;
        });
        watcher.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(undone, std::vector<int>(n, 0)) << "changes seen undone, per thread";
        auto last = read_profile_file(file);
        ASSERT_TRUE(last);
        for (std::size_t t = 0; t < n; ++t) EXPECT_EQ(row.writers[t].seen(*last), steps - 1) << t;
    }
}

// The default profile is stored once however many store it at once: the first changes of a
// fresh store, or listings that find the lock file standing and the default profile gone.
TEST(ProfileStore, RacingFirstStoresOfTheDefaultProfileStoreItOnce) {
    const std::pair<const char*, bool> rows[] = {{"changes of a fresh store", true}, {"listings", false}};
    for (const auto& [what, changes] : rows) {
        SCOPED_TRACE(what);
        StoreFixture fx;
        if (!changes) {  // the profiles' folder and lock file, with no default profile yet
            fs::create_directories(profiles_dir(fx.store));
            ASSERT_TRUE(lock_profiles(fx.store));
        }
        std::atomic<int> faults{0};
        all_at_once(32, [&](int) {
            if (changes) {
                if (!create_profile(fx.store, input_named("P"))) ++faults;
                return;
            }
            auto list = list_profiles(fx.store);
            if (!list || list->size() != 1 || list->front().id != default_id) ++faults;
        });
        EXPECT_EQ(faults.load(), 0);
        // Stored once by the changes; a listing stores nothing.
        auto files = files_in(profiles_dir(fx.store));
        EXPECT_EQ(std::ranges::count(files, "default.json"), changes ? 1 : 0);
        EXPECT_EQ(files.size(), changes ? 33u : 0u) << "no damaged copies, no temporary files";
    }
}

// A listing, a count or a view reads the folders as they are and makes nothing, wherever it
// looks: no profiles folder, no game folder, no mods folder and no lock file.
TEST(ProfileReading, AListingACountOrAViewMakesNothing) {
    using Read = std::function<void(const ProfileStore&, const std::string& id)>;
    const std::pair<const char*, Read> reads[] = {
        {"the profile list", [](auto& s, auto&) { ASSERT_TRUE(list_profiles(s)); }},
        {"the profile views", [](auto& s, auto&) { ASSERT_TRUE(list_views(s)); }},
        {"the profile's view",
         [](auto& s, auto& id) { EXPECT_EQ(to_view(s, load_profile(s, id).value())["mod_count"], 0); }},
        {"a mod count", [](auto& s, auto& id) { EXPECT_EQ(mod_count(s, id), 0u); }},
        {"the installed mods", [](auto& s, auto& id) { EXPECT_TRUE(mods::list_installed(s, id).value().empty()); }},
    };
    // What stands before the reading.
    const std::pair<const char*, std::function<std::string(StoreFixture&)>> places[] = {
        {"the default profile of a fresh store", [](StoreFixture&) { return std::string(default_id); }},
        {"a stored profile without a game folder",
         [](StoreFixture& fx) { return create_profile(fx.store, input_named("P")).value().id; }},
        {"a game folder without a mods folder",
         [](StoreFixture& fx) {
             const std::string id = create_profile(fx.store, input_named("P")).value().id;
             fx.home.write("app/instances/" + id + "/options.txt", "the player's");
             return id;
         }},
        {"a mock profile without a game folder",
         [](StoreFixture& fx) {
             *fx.mock = true;
             return create_profile(fx.store, input_named("P")).value().id;
         }},
    };
    for (const auto& [where, place] : places) {
        for (const auto& [what, read] : reads) {
            SCOPED_TRACE(fmt::format("{}: {}", where, what));
            StoreFixture fx;
            const std::string id = place(fx);
            const std::string before = test::tree_snapshot(fx.home.path());
            read(fx.store, id);
            EXPECT_EQ(test::tree_snapshot(fx.home.path()), before);
        }
    }
}

// The profiles' lock, which other processes hold too (a qelm-cli beside the launcher): every
// stored change waits for it, and gives up after ten seconds; a listing never waits for it;
// a duplicate copies the mods only while it holds the mods folder's lock.

// Where another process holds the profiles' lock.
fs::path profiles_lock(const StoreFixture& fx) { return fx.store.paths.app_dir / ".qelm-profiles.lock"; }

Status done(const auto& r) { return r ? Status{} : fail(r.error()); }

TEST(ProfileLock, EveryStoredChangeWaitsWhileAnotherProcessHoldsTheProfiles) {
    struct Row {
        const char* what;
        std::function<Status(const ProfileStore&, const std::string& id)> change;
    };
    const Row rows[] = {
        {"an edit", [](auto& s, auto& id) { return done(update_profile(s, id, input_named("edited"))); }},
        {"a launch's time", [](auto& s, auto& id) { return launch::mark_profile_played(s, id); }},
        // The edit loads the default profile, which makes it under the lock the edit holds.
        {"the first edit of the default profile",
         [](auto& s, auto&) { return done(update_profile(s, "default", input_named("edited"))); }},
        {"a new profile", [](auto& s, auto&) { return done(create_profile(s, input_named("new"))); }},
        {"a copy", [](auto& s, auto& id) { return done(duplicate_profile(s, id)); }},
        {"a deletion", [](auto& s, auto& id) { return delete_profile(s, id, false); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoreFixture fx;
        const std::string id = create_profile(fx.store, input_named("P")).value().id;
        const fs::path folder = profiles_dir(fx.store);
        const std::string before = test::tree_snapshot(folder);

        HeldLock other(profiles_lock(fx));
        std::optional<Status> changed;
        std::thread changing([&] { changed = row.change(fx.store, id); });
        const bool waited = test::eventually([&] { return other.waited_for(); }, 5s);
        const std::string meanwhile = test::tree_snapshot(folder);
        other.release();
        changing.join();

        EXPECT_TRUE(waited) << "the change never waited for the lock";
        EXPECT_EQ(meanwhile, before) << "the profiles changed while another process held their lock";
        ASSERT_TRUE(changed && *changed) << (changed ? changed->error().debug() : "no answer");
        EXPECT_NE(test::tree_snapshot(folder), before);
    }
}

TEST(ProfileLock, AChangeGivesUpWithAConflictAfterTenSeconds) {
    StoreFixture fx;
    const Profile p = create_profile(fx.store, input_named("P")).value();
    HeldLock other(profiles_lock(fx));

    const auto t0 = std::chrono::steady_clock::now();
    auto r = update_profile(fx.store, p.id, input_named("late"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(test::error_of(r), AppError::conflict("Profiles are being changed - try again in a moment"));
    EXPECT_GE(took, 9900ms);
    // Once, never twice: a second wait of ten seconds, as a lock taken again would make, ends past twenty.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(read_profile_file(profile_file(fx.store, p.id).value()).value(), p);
}

TEST(ProfileLock, AListingNeverWaitsAndLeavesAnAutoVariantForALaterChangeToStore) {
    StoreFixture fx;
    ASSERT_TRUE(list_profiles(fx.store));
    fx.home.write("app/profiles/old.json", R"({"id": "old", "build_variant": "auto", "created_at": 1})");
    const fs::path file = profile_file(fx.store, "old").value();

    std::optional<HeldLock> other(profiles_lock(fx));
    const auto t0 = std::chrono::steady_clock::now();
    auto list = list_profiles(fx.store);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].build_variant, BuildVariant::vanilla);
    // A listing that waited for the lock would take the lock's ten seconds.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(read_profile_file(file).value().build_variant, BuildVariant::auto_) << "saved under another's lock";

    other.reset();
    EXPECT_EQ(load_profile(fx.store, "old").value().build_variant, BuildVariant::vanilla);
    EXPECT_EQ(read_profile_file(file).value().build_variant, BuildVariant::auto_) << "a lookup stored";
    ASSERT_TRUE(change_profile(fx.store, "old", [](Profile&) {}));
    EXPECT_EQ(read_profile_file(file).value().build_variant, BuildVariant::vanilla);
}

// A reading that finds no default profile answers a fresh one at once and stores nothing
// where it cannot take the profiles' lock as it stands: another process holds it (throughout,
// so a reading that waited would end in the conflict), or its lock file is not there. The next
// change of the profiles, whichever profile it changes, stores the default one.
TEST(ProfileLock, AnUnsavedDefaultProfileIsStoredByTheNextChangeOfAnyProfile) {
    const std::pair<const char*, std::function<Result<Profile>(const ProfileStore&)>> readings[] = {
        {"a listing", [](auto& s) -> Result<Profile> { return TRY(list_profiles(s)).front(); }},
        {"a load", [](auto& s) { return load_profile(s, default_id); }},
    };
    const std::pair<const char*, std::function<Status(const ProfileStore&, const std::string& other)>> changes[] = {
        {"an edit of it", [](auto& s, auto&) { return done(update_profile(s, default_id, input_named("mine"))); }},
        {"a new profile", [](auto& s, auto&) { return done(create_profile(s, input_named("new"))); }},
        {"an edit of another", [](auto& s, auto& other) { return done(update_profile(s, other, input_named("x"))); }},
        {"a launch's time of another", [](auto& s, auto& other) { return launch::mark_profile_played(s, other); }},
        {"a copy of another", [](auto& s, auto& other) { return done(duplicate_profile(s, other)); }},
        {"a deletion of another", [](auto& s, auto& other) { return delete_profile(s, other, true); }},
    };
    for (const bool held_by_another : {true, false}) {
        for (const auto& [reading, look] : readings) {
            for (const auto& [change, make] : changes) {
                SCOPED_TRACE(
                    fmt::format("{}, {}: {}", held_by_another ? "held by another" : "no lock file", reading, change));
                StoreFixture fx;
                const std::string other = create_profile(fx.store, input_named("P")).value().id;
                const fs::path file = profile_file(fx.store, default_id).value();
                fs::remove(file);
                std::optional<HeldLock> holder;
                if (held_by_another) holder.emplace(profiles_lock(fx));
                else fs::remove(profiles_lock(fx));

                auto p = look(fx.store);
                ASSERT_TRUE(p) << p.error().debug();
                EXPECT_EQ(p->id, default_id);
                EXPECT_EQ(p->name, "Qelm Client");
                EXPECT_FALSE(fs::exists(file)) << "stored by a reading";
                EXPECT_EQ(fs::exists(profiles_lock(fx)), held_by_another) << "a reading made the lock file";

                holder.reset();
                ASSERT_TRUE(make(fx.store, other));
                auto stored = read_profile_file(file);
                ASSERT_TRUE(stored) << "not stored by the change";
                EXPECT_EQ(stored->id, default_id);
            }
        }
    }
}

// A change that is refused writes nothing: on a fresh folder, neither the default profile nor
// the profiles' lock file.
TEST(ProfileLock, ARefusedChangeOnAFreshFolderWritesNothing) {
    const std::pair<const char*, std::function<Status(const ProfileStore&)>> refused[] = {
        {"an edit of a missing profile", [](auto& s) { return done(update_profile(s, "ghost", input_named("x"))); }},
        {"a deletion of a missing profile", [](auto& s) { return delete_profile(s, "ghost", true); }},
        {"a game folder of a missing profile", [](auto& s) { return done(prepare_game_folder(s, "ghost")); }},
        {"a launch's time of a missing profile", [](auto& s) { return launch::mark_profile_played(s, "ghost"); }},
    };
    for (const auto& [what, change] : refused) {
        SCOPED_TRACE(what);
        StoreFixture fx;
        const std::string before = test::tree_snapshot(fx.home.path());
        EXPECT_EQ(test::error_of(change(fx.store)), AppError::not_found("That profile no longer exists"));
        EXPECT_EQ(test::tree_snapshot(fx.home.path()), before);
    }
}

// What a deletion killed before its end set aside is settled by the next take of the profiles'
// lock, in the launcher's folder of game folders only and only by the exact name a deletion
// gives: a folder whose profile is still stored goes back in its place, one whose profile is gone
// is removed, and anything else stays as it is.
TEST(ProfileLock, TheNextTakeSettlesWhatAKilledDeletionSetAside) {
    StoreFixture fx;
    const std::string kept = create_profile(fx.store, input_named("kept")).value().id;
    const std::string crowded = create_profile(fx.store, input_named("crowded")).value().id;
    ProfileInput custom = input_named("custom");
    custom.game_dir = (fx.home.path() / "games" / "mine").string();
    ASSERT_TRUE(create_profile(fx.store, custom));
    const fs::path instances = fx.store.paths.instances_dir;
    const std::string gone = "0123456789ab", hex = "00ff00ff00ff";
    auto plant = [&](const fs::path& dir) {
        fx.home.write((dir.lexically_relative(fx.home.path()) / "saves/w").string(), "w");
    };
    plant(instances / (kept + "." + hex + ".removing"));
    plant(instances / (gone + "." + hex + ".removing"));
    plant(instances / crowded);
    plant(instances / (crowded + "." + hex + ".removing"));
    // Not a deletion's name, or not in the launcher's folder of game folders: the player's.
    const fs::path players[] = {instances / (gone + ".00FF00FF00FF.removing"),
                                instances / (gone + ".00ff.removing"),
                                instances / (gone + "." + hex + ".removing.bak"),
                                instances / ("notes." + hex),
                                fx.home.path() / "games" / (gone + "." + hex + ".removing"),
                                fx.store.paths.app_dir / "mock" / "instances" / (gone + "." + hex + ".removing")};
    for (const fs::path& p : players) plant(p);
    fs::create_directory_symlink(fx.home.path() / "games", instances / ("fedcba987654." + hex + ".removing"));

    ASSERT_TRUE(update_profile(fx.store, kept, input_named("again")));
    EXPECT_EQ(TempDir::read(instances / kept / "saves/w"), "w") << "the stored profile's folder came back";
    EXPECT_FALSE(fs::exists(instances / (kept + "." + hex + ".removing")));
    EXPECT_FALSE(fs::exists(instances / (gone + "." + hex + ".removing"))) << "the deleted profile's folder stayed";
    EXPECT_TRUE(fs::exists(instances / crowded / "saves/w"));
    EXPECT_TRUE(fs::exists(instances / (crowded + "." + hex + ".removing") / "saves/w")) << "a folder in its place";
    for (const fs::path& p : players) EXPECT_TRUE(fs::exists(p / "saves/w")) << p;
    EXPECT_TRUE(fs::is_symlink(instances / ("fedcba987654." + hex + ".removing")));
    EXPECT_TRUE(fs::exists(fx.home.path() / "games"));
}

// A deletion holds the mods folder of the game folder it removes, as a mod command of another
// process does: it waits for that command to end, then removes the folder whole.
TEST(ProfileLock, ADeletionWithItsFilesWaitsForTheModsFolder) {
    StoreFixture fx;
    const std::string id = create_profile(fx.store, input_named("P")).value().id;
    const fs::path game = fx.store.paths.instances_dir / id;
    fx.home.write((game / "mods" / "a.qelmm").string(), "A");
    std::optional<HeldLock> other(std::in_place, game / "mods" / ".qelm-launcher.lock");
    const std::string before = test::tree_snapshot(fx.home.path());

    std::optional<Status> deleted;
    std::thread deleting([&] { deleted = delete_profile(fx.store, id, true); });
    const bool waited = test::eventually([&] { return other->waited_for(); }, 5s);
    const std::string meanwhile = test::tree_snapshot(fx.home.path());
    // Meanwhile the profiles' lock is held too: another change waits for the deletion.
    EXPECT_FALSE(lock_profiles(ProfileStore{fx.store.paths, fx.store.mock_flag, std::chrono::seconds(0)}));
    other.reset();
    deleting.join();

    EXPECT_TRUE(waited) << "the deletion never waited for the mods folder";
    EXPECT_EQ(meanwhile, before) << "removed while another held the mods folder";
    ASSERT_TRUE(deleted && *deleted) << (deleted ? deleted->error().debug() : "no answer");
    EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
    EXPECT_FALSE(fs::exists(profile_file(fx.store, id).value()));
}

// Two profiles may share a game folder: a game folder chosen inside another profile's own
// folder. Deleting that profile with its files would take the other's away: it answers a
// conflict and changes nothing.
TEST(ProfileManage, AGameFolderAnotherProfileUsesIsNeverRemoved) {
    const std::pair<const char*, const char*> rows[] = {{"the folder itself", ""}, {"a folder inside it", "/worlds"}};
    for (const auto& [what, inside] : rows) {
        SCOPED_TRACE(what);
        StoreFixture fx;
        const std::string id = create_profile(fx.store, input_named("A")).value().id;
        const fs::path game = fx.store.paths.instances_dir / id;
        fx.home.write((game / "saves" / "world").string(), "mine");
        ProfileInput sharing = input_named("B");
        sharing.game_dir = game.string() + inside;
        ASSERT_TRUE(create_profile(fx.store, sharing));
        const std::string before = test::tree_snapshot(fx.home.path());

        EXPECT_EQ(test::error_of(delete_profile(fx.store, id, true)),
                  AppError::conflict("Another profile uses this profile's game folder"));
        EXPECT_EQ(test::tree_snapshot(fx.home.path()), before);
        // Without its files the profile goes, and the folder stays for the other.
        ASSERT_TRUE(delete_profile(fx.store, id, false));
        EXPECT_EQ(TempDir::read(game / "saves" / "world"), "mine");
    }
}

TEST(ProfileLock, ADuplicateCopiesTheModsOnlyOnceTheModsFolderIsFree) {
    StoreFixture fx;
    const std::string id = create_profile(fx.store, input_named("P")).value().id;
    const fs::path mods = fx.store.paths.instances_dir / id / "mods";
    fx.home.write((mods / "a.qelmm").string(), "A");
    const fs::path profiles = profiles_dir(fx.store);
    const std::string before = test::tree_snapshot(profiles);

    // Another process changes the mods folder meanwhile.
    HeldLock other(mods / ".qelm-launcher.lock");
    std::optional<Result<Profile>> copy;
    std::thread copying([&] { copy = duplicate_profile(fx.store, id); });
    const bool waited = test::eventually([&] { return other.waited_for(); }, 5s);
    std::size_t copies_meanwhile = 0;
    for (const auto& e : fs::recursive_directory_iterator(fx.store.paths.instances_dir))
        copies_meanwhile += e.path().filename() == "a.qelmm";
    const std::string profiles_meanwhile = test::tree_snapshot(profiles);
    other.release();
    copying.join();

    EXPECT_TRUE(waited) << "the copy never waited for the mods folder";
    EXPECT_EQ(copies_meanwhile, 1u) << "copied while another held the mods folder";
    EXPECT_EQ(profiles_meanwhile, before);
    ASSERT_TRUE(copy && *copy) << (copy ? copy->error().debug() : "no answer");
    EXPECT_EQ(TempDir::read(fx.store.paths.instances_dir / (*copy)->id / "mods" / "a.qelmm"), "A");
}

}  // namespace
}  // namespace qelm::profiles
