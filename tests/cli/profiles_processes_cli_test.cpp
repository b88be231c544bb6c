// Profile changes of two qelm-cli processes at once, as a qelm-cli beside the launcher makes
// them: one process's edits and the other's launches on the same profiles lose nothing.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cli/live_script.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"
#include "support/eventually.hpp"
#include "support/held_lock.hpp"
#include "support/interpose.hpp"
#include "support/planted.hpp"
#include "support/profile_fixtures.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

json::Value command(long id, const char* name, json::Value arguments) {
    return args({{"cmd", name}, {"args", std::move(arguments)}, {"id", id}});
}

TEST(ProfilesProcesses, OneProcessEditingWhileAnotherLaunchesTheSameProfilesLosesNoEditAndNoLaunchTime) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    constexpr int count = 40;
    std::vector<std::pair<std::string, json::Value>> setup{{"mc_add_account", {}}};
    for (int i = 0; i < count; ++i)
        setup.push_back({"profile_create", args({{"input", args({{"name", fmt::format("profile {}", i)}})}})});
    const auto made = cli.script(setup);
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) ids.push_back(ok(made[i])["id"]);
    // The build in place, so that no launch below installs it.
    ASSERT_TRUE(ok(cli.one("game_install", args({{"profile_id", ids[0]}, {"verify", false}}))).is_object());

    // While the one process launches a profile, the other edits that same profile, one edit
    // after another, until the launch has answered.
    std::vector<std::string> last_name(count);
    long edits = 0;
    {
        LiveScript editor(cli), launcher(cli);
        const auto until = steady_clock::now() + 120s;
        for (int i = 0; i < count && steady_clock::now() < until; ++i) {
            launcher.send(command(i, "game_launch", args({{"profile_id", ids[i]}})));
            while (!launcher.answered(i) && steady_clock::now() < until) {
                if (edits == 0 || editor.answered(edits - 1)) {
                    last_name[i] = fmt::format("edit {}", edits);
                    editor.send(command(edits++, "profile_update",
                                        args({{"id", ids[i]}, {"input", args({{"name", last_name[i]}})}})));
                }
                editor.read(2ms);
                launcher.read(0ms);
            }
        }
        editor.finish();
        launcher.finish();
        ASSERT_EQ(launcher.answers().size(), static_cast<std::size_t>(count));
        for (const auto& [id, line] : launcher.answers()) EXPECT_TRUE(ok(line).is_string()) << id;
        ASSERT_EQ(editor.answers().size(), static_cast<std::size_t>(edits));
        for (const auto& [id, line] : editor.answers()) EXPECT_TRUE(ok(line).is_object()) << id;
    }

    int lost_edits = 0, lost_times = 0;
    for (int i = 0; i < count; ++i) {
        const json::Value file =
            json::parse(TempDir::read(cli.app_dir() / "mock" / "profiles" / (ids[i] + ".json"))).value();
        lost_edits += !last_name[i].empty() && file["name"] != last_name[i];
        lost_times += file["last_played"].is_null();
    }
    EXPECT_EQ(lost_edits, 0) << "of " << edits << " edits";
    EXPECT_EQ(lost_times, 0) << "of " << count << " launches";
}

// A mock home with a signed-in Minecraft account, one profile "P" and its build in place.
struct OneProfile {
    MockCli cli;
    std::string id;

    OneProfile() {
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const auto made =
            cli.script({{"mc_add_account", {}}, {"profile_create", args({{"input", args({{"name", "P"}})}})}});
        id = ok(made[1])["id"];
        EXPECT_TRUE(ok(cli.one("game_install", args({{"profile_id", id}, {"verify", false}}))).is_object());
    }
    fs::path profiles() const { return cli.app_dir() / "mock" / "profiles"; }
    // Beside the mock profiles folder.
    fs::path lock() const { return cli.app_dir() / "mock" / ".qelm-profiles.lock"; }
    json::Value stored() const { return json::parse(TempDir::read(profiles() / (id + ".json"))).value(); }
    json::Value rename_to(const std::string& name) const {
        return args({{"id", id}, {"input", args({{"name", name}})}});
    }
};

TEST(ProfilesProcesses, WhateverStandsAtTheLockNameAnEditHeldInOneProcessAndALaunchInAnotherKeepBoth) {
    struct Row {
        const char* what;
        // Put at the lock's name before the edit starts, or (`while_held`) once it holds the lock.
        void (*plant)(const fs::path& at, const fs::path& outside);
        bool while_held = false;
    };
    const Row rows[] = {
        {"nothing but the lock file", nullptr},
        {"a folder", [](auto& at, auto&) { fs::create_directory(at); }},
        {"a link to a file", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }},
        {"a link to nothing", [](auto& at, auto& outside) { fs::create_symlink(outside.parent_path() / "none", at); }},
        {"a pipe", [](auto& at, auto&) { make_pipe(at); }},
        {"a second hard link",
         [](auto& at, auto& outside) { fs::create_hard_link(at, outside.parent_path() / "backup"); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OneProfile home;
        MockCli& cli = home.cli;
        const fs::path outside = cli.dir.write("outside/file", "keep");
        if (row.plant && !row.while_held) {
            fs::remove(home.lock());
            row.plant(home.lock(), outside);
        }

        // The edit reads the profile, then stays between its read and its write.
        const fs::path held = cli.dir / "edit-read";
        auto holding = cli.env;
        holding["QELM_CLI_TEST_HOLD_PROFILE_CHANGE"] = "3000:" + held.string();
        auto edit = std::async(std::launch::async, [&] {
            return run_process({cli.exe.string(), "profile_update", json::write(home.rename_to("edited"))}, holding);
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the edit never read the profile";
        if (row.while_held) row.plant(home.lock(), outside);
        // Meanwhile another process launches the profile, which writes its last-played time.
        const ProcessResult launch = cli.run({"game_launch", json::write(args({{"profile_id", home.id}}))});
        const ProcessResult edited = edit.get();

        ASSERT_EQ(launch.exit_code, 0) << launch.out << launch.err;
        ASSERT_EQ(edited.exit_code, 0) << edited.out << edited.err;
        const json::Value file = home.stored();
        EXPECT_EQ(file["name"], "edited") << "the edit was lost";
        EXPECT_FALSE(file["last_played"].is_null()) << "the launch's time was lost";
        EXPECT_EQ(TempDir::read(outside), "keep");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.lock())));
    }
}

TEST(ProfilesProcesses, ASecondLinkMadeWhileAnotherProcessHoldsTheLockStillMakesAChangeWaitForTheConflict) {
    OneProfile home;
    const json::Value before = home.stored();
    HeldLock other(home.lock());
    fs::create_hard_link(home.lock(), home.cli.dir / "backup.lock");

    const auto t0 = steady_clock::now();
    const ProcessResult r = home.cli.run({"profile_update", json::write(home.rename_to("late"))});
    const auto took = steady_clock::now() - t0;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out << r.err;
    expect_err(lines(r.out)[0], "conflict", "Profiles are being changed - try again in a moment");
    EXPECT_GE(took, fsutil::lock_wait_limit - 100ms) << "answered without waiting for the lock's limit";
    EXPECT_EQ(home.stored(), before);
}

// A profile deleted with its files while another process keeps editing it: each edit's answer
// counts the profile's mods, reading the mods folder that the deletion removes. The deletion
// never meets a file made meanwhile: it removes the profile and its game folder whole, or
// answers a conflict and changes nothing; and no edit makes the folder again once it is gone.
TEST(ProfilesProcesses, AProfileDeletedWithItsFilesWhileAnotherProcessEditsItGoesWhole) {
    constexpr int trials = 20, edits = 60;
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path package = cli.dir.write("drop/alpha.qelmm", mod_package("alpha", "1.0"));
    std::vector<std::pair<std::string, json::Value>> setup;
    for (int i = 0; i < trials; ++i)
        setup.push_back({"profile_create", args({{"input", args({{"name", fmt::format("profile {}", i)}})}})});
    const auto made = cli.script(setup);
    std::vector<std::string> ids;
    setup.clear();
    for (const auto& line : made) {
        ids.push_back(ok(line)["id"]);
        setup.push_back({"mod_import", args({{"profile_id", ids.back()}, {"path", package.string()}})});
    }
    for (const auto& line : cli.script(setup)) ASSERT_TRUE(ok(line).is_object());
    const fs::path instances = cli.app_dir() / "mock" / "instances";
    // A game folder with more in it than its mods, as a player's is, so its removal takes a while.
    for (const auto& id : ids) {
        fs::create_directories(instances / id / "world");
        for (int f = 0; f < 200; ++f) std::ofstream(instances / id / "world" / fmt::format("region-{}.mca", f)) << "r";
    }

    int deleted = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const std::string& id = ids[trial];
        const fs::path file = cli.app_dir() / "mock" / "profiles" / (id + ".json");
        json::Value answer;
        {
            LiveScript editor(cli);
            for (long e = 0; e < edits; ++e)
                editor.send(command(e, "profile_update",
                                    args({{"id", id}, {"input", args({{"name", fmt::format("edit {}", e)}})}})));
            // Deleted while the edits go on.
            for (auto until = steady_clock::now() + 60s; !editor.answered(3) && steady_clock::now() < until;)
                editor.read(10ms);
            const ProcessResult r =
                cli.run({"profile_delete", json::write(args({{"id", id}, {"delete_files", true}}))});
            ASSERT_EQ(lines(r.out).size(), 1u) << r.out << r.err;
            answer = lines(r.out)[0];
            editor.finish();
            ASSERT_EQ(editor.answers().size(), static_cast<std::size_t>(edits));
        }
        if (answer.contains("ok")) {
            ++deleted;
            EXPECT_FALSE(fs::exists(file)) << "the profile stayed";
            EXPECT_FALSE(fs::exists(fs::symlink_status(instances / id))) << "its game folder stayed, or came back";
        } else {
            EXPECT_EQ(answer["err"]["kind"], "conflict") << answer.dump();
            EXPECT_TRUE(fs::exists(file));
            EXPECT_TRUE(fs::exists(instances / id / "mods" / "alpha-1.0.qelmm"));
            EXPECT_TRUE(fs::exists(instances / id / "world" / "region-199.mca"));
        }
    }
    EXPECT_GT(deleted, 0);
}

// A deletion with its files sets the game folder aside, removes the profile, then the folder.
// Held in that removal, the profile is gone and its folder out of its place: a mod command of
// another process finds no profile and makes nothing. Killed there, the next start and change
// remove what it set aside; let go, it ends with nothing of the profile left.
TEST(ProfilesProcesses, ADeletionHeldOrKilledInItsRemovalLeavesTheProfileGoneAndNothingOfIt) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path package = cli.dir.write("drop/alpha.qelmm", mod_package("alpha", "1.0"));
    const fs::path instances = cli.app_dir() / "mock" / "instances";
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "let go");
        const std::string id = ok(cli.one("profile_create", args({{"input", args({{"name", "doomed"}})}})))["id"];
        ASSERT_TRUE(ok(cli.one("mod_import", args({{"profile_id", id}, {"path", package.string()}}))).is_object());
        // A folder whose opening holds the removal for as long as the test wants.
        fs::create_directories(instances / id / "world" / "removal-gate");
        std::ofstream(instances / id / "world" / "removal-gate" / "r.mca") << "r";
        const fs::path go = cli.dir / (id + ".go"), held = cli.dir / (id + ".held");
        auto gated = cli.env;
        preload_interposer(gated);
        gated["QELM_TEST_OPEN_WAIT"] = "removal-gate:" + go.string();
        gated["QELM_TEST_OPEN_WAIT_NOTE"] = held.string();
        const std::vector<std::string> deletion{cli.exe.string(), "profile_delete",
                                                json::write(args({{"id", id}, {"delete_files", true}}))};
        std::optional<Running> killed;
        std::future<ProcessResult> deleting;
        if (kill) killed.emplace(deletion, gated);
        else deleting = std::async(std::launch::async, [&] { return run_process(deletion, gated); });
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the removal never began";

        EXPECT_FALSE(fs::exists(cli.app_dir() / "mock" / "profiles" / (id + ".json")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(instances / id))) << "the game folder is removed in its place";
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(instances))
            if (profiles::removing_name.stem_of(e.path().filename().native()) == id) aside.push_back(e.path());
        EXPECT_EQ(aside.size(), 1u);
        expect_err(cli.one("mod_import", args({{"profile_id", id}, {"path", package.string()}})), "not_found",
                   "That profile no longer exists");
        EXPECT_FALSE(fs::exists(fs::symlink_status(instances / id))) << "the mod command made the folder again";

        if (kill) {
            killed->kill();
            ASSERT_TRUE(ok(cli.one("profiles_list")).is_array());
            ASSERT_TRUE(
                ok(cli.one("profile_update", args({{"id", "default"}, {"input", args({{"name", "x"}})}}))).is_object());
        } else {
            std::ofstream(go).flush();
            const ProcessResult deleted = deleting.get();
            EXPECT_TRUE(lines(deleted.out).back().contains("ok")) << deleted.out << deleted.err;
        }
        for (const auto& e : fs::directory_iterator(instances))
            EXPECT_FALSE(e.path().filename().native().starts_with(id)) << e.path() << " stayed";
        for (const auto& p : ok(cli.one("profiles_list"))) EXPECT_NE(p["id"], id);
    }
}

// A profile "doomed" with one mod, in a mock home; what its deletion sets aside is found by name.
struct Doomed {
    MockCli cli;
    std::string id;
    fs::path instances = cli.app_dir() / "mock" / "instances";
    fs::path file;

    Doomed() {
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path package = cli.dir.write("drop/alpha.qelmm", mod_package("alpha", "1.0"));
        id = ok(cli.one("profile_create", args({{"input", args({{"name", "doomed"}})}})))["id"].get<std::string>();
        file = cli.app_dir() / "mock" / "profiles" / (id + ".json");
        EXPECT_TRUE(ok(cli.one("mod_import", args({{"profile_id", id}, {"path", package.string()}}))).is_object());
        std::ofstream(instances / id / "options.txt") << "the player's";
    }
    // What its deletion with its files is started with.
    std::vector<std::string> deletion() const {
        return {cli.exe.string(), "profile_delete", json::write(args({{"id", id}, {"delete_files", true}}))};
    }
    // Its deletion killed as it comes to set the game folder aside ("before") or once it has ("after").
    void kill_deletion(const char* when) {
        auto env = cli.env;
        preload_interposer(env);
        const fs::path stopped = cli.dir / "stopped";
        env["QELM_TEST_RENAME_STOP"] = fmt::format("{}:.removing:{}", when, stopped.string());
        Running killed(deletion(), env);
        ASSERT_TRUE(eventually([&] { return fs::exists(stopped); }, 60s)) << "the deletion never came to its rename";
    }
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(instances))
            if (profiles::removing_name.stem_of(e.path().filename().native()) == id) out.push_back(e.path());
        return out;
    }
    // Whole: the profile stored, its game folder in its place with its mod and the player's file.
    void expect_whole() {
        EXPECT_TRUE(fs::exists(file)) << "the profile is gone";
        EXPECT_TRUE(fs::exists(instances / id / "mods" / "alpha-1.0.qelmm")) << "its game folder is out of its place";
        EXPECT_EQ(TempDir::read(instances / id / "options.txt"), "the player's");
        EXPECT_TRUE(set_aside().empty());
        json::Value mods = ok(cli.one("mods_installed", args({{"profile_id", id}})));
        ASSERT_EQ(mods.size(), 1u) << mods.dump();
        EXPECT_EQ(mods[0]["id"], "alpha");
    }
    std::map<std::string, int> counts() {
        std::map<std::string, int> out;
        for (const auto& p : ok(cli.one("profiles_list"))) out[p["id"].get<std::string>()] = p["mod_count"].get<int>();
        return out;
    }
};

// A deletion whose game folder cannot be set aside (another file system, a busy folder, no
// right), or that is killed just before it sets it aside, leaves the profile and its folder
// whole: the profile is removed only once its folder is out of its place.
TEST(ProfilesProcesses, ADeletionThatCannotSetItsGameFolderAsideLeavesTheProfileWhole) {
    const std::pair<const char*, int> failures[] = {{"EXDEV", EXDEV}, {"EBUSY", EBUSY}, {"EACCES", EACCES}};
    for (const auto& [what, error] : failures) {
        SCOPED_TRACE(what);
        Doomed home;
        auto env = home.cli.env;
        preload_interposer(env);
        env["QELM_TEST_RENAME_FAILS"] = fmt::format(".removing:{}", error);
        const ProcessResult r = run_process(home.deletion(), env);
        ASSERT_EQ(lines(r.out).size(), 1u) << r.out << r.err;
        EXPECT_EQ(lines(r.out)[0]["err"]["kind"], "io") << r.out;
        home.expect_whole();
    }
    SCOPED_TRACE("killed before the rename");
    Doomed home;
    ASSERT_NO_FATAL_FAILURE(home.kill_deletion("before"));
    home.expect_whole();
    EXPECT_EQ(home.counts()[home.id], 1);
}

// A mod command that found its profile and then waited for the mods folder's lock while another
// process deleted the profile, with its files or keeping them, says that the profile is gone and
// changes nothing: not a folder made again, nor a file of the folder the player kept.
TEST(ProfilesProcesses, AModCommandWhoseProfileIsDeletedWhileItWaitsForTheModsLockSaysTheProfileIsGone) {
    const std::pair<std::string, bool> rows[] = {{"mod_remove", true},
                                                 {"mod_import", true},
                                                 {"mod_remove", false},
                                                 {"mod_import", false}};
    for (const auto& [command, delete_files] : rows) {
        SCOPED_TRACE(command + (delete_files ? " beside a deletion with its files" : " beside one keeping them"));
        Doomed home;
        const std::string kept = tree_snapshot(home.instances / home.id);
        const fs::path go = home.cli.dir / "go", held = home.cli.dir / "held";
        auto env = home.cli.env;
        preload_interposer(env);
        env["QELM_TEST_OPEN_WAIT"] = fmt::format("{}:{}", mods::lock_file_name, go.string());
        env["QELM_TEST_OPEN_WAIT_NOTE"] = held.string();
        const json::Value arguments =
            command == "mod_remove"
                ? args({{"profile_id", home.id}, {"id", "alpha"}, {"force", false}})
                : args({{"profile_id", home.id}, {"path", (home.cli.dir / "drop" / "alpha.qelmm").string()}});
        auto waiting = std::async(std::launch::async, [&] {
            return run_process({home.cli.exe.string(), command, json::write(arguments)}, env);
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the command never came to the lock";
        ok(home.cli.one("profile_delete", args({{"id", home.id}, {"delete_files", delete_files}})));
        std::ofstream(go).flush();
        const ProcessResult r = waiting.get();
        ASSERT_FALSE(lines(r.out).empty()) << r.err;
        expect_err(lines(r.out).back(), "not_found", "That profile no longer exists");
        if (delete_files) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(home.instances / home.id))) << "made again";
        } else {
            EXPECT_EQ(tree_snapshot(home.instances / home.id), kept) << "changed the folder the player kept";
        }
        EXPECT_FALSE(fs::exists(home.file));
    }
}

// A deletion, keeping the files or taking them, waits for a mod command that already holds the
// mods folder's lock: the command lands whole in the profile's folder first, and only then does
// the profile go.
TEST(ProfilesProcesses, ADeletionWaitsForAModCommandThatHoldsTheModsLock) {
    const std::pair<std::string, bool> rows[] = {{"mod_import", false}, {"mod_remove", false}, {"mod_remove", true}};
    for (const auto& [command, delete_files] : rows) {
        SCOPED_TRACE(command + (delete_files ? " beside a deletion with its files" : " beside one keeping them"));
        Doomed home;
        const fs::path go = home.cli.dir / "go", held = home.cli.dir / "held";
        auto env = home.cli.env;
        env["QELM_CLI_TEST_GATE_MOD_COMMAND"] = held.string() + ":" + go.string();
        const fs::path beta = home.cli.dir.write("drop/beta.qelmm", mod_package("beta", "1.0"));
        const json::Value arguments = command == "mod_remove"
                                          ? args({{"profile_id", home.id}, {"id", "alpha"}, {"force", false}})
                                          : args({{"profile_id", home.id}, {"path", beta.string()}});
        auto holding = std::async(std::launch::async, [&] {
            return run_process({home.cli.exe.string(), command, json::write(arguments)}, env);
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the command never held the lock";
        auto deletion = std::async(std::launch::async, [&] {
            return run_process({home.cli.exe.string(), "profile_delete",
                                json::write(args({{"id", home.id}, {"delete_files", delete_files}}))},
                               home.cli.env);
        });
        // Its wait ends when the command lets go of the lock; the ten seconds it may wait are not near.
        EXPECT_EQ(deletion.wait_for(2s), std::future_status::timeout) << "the profile went under a mod command";
        EXPECT_TRUE(fs::exists(home.file));
        std::ofstream(go).flush();
        const ProcessResult r = holding.get();
        ASSERT_FALSE(lines(r.out).empty()) << r.err;
        EXPECT_TRUE(lines(r.out).back().contains("ok")) << r.out;
        const ProcessResult d = deletion.get();
        ASSERT_FALSE(lines(d.out).empty()) << d.err;
        EXPECT_TRUE(lines(d.out).back().contains("ok")) << d.out;
        EXPECT_FALSE(fs::exists(home.file));
        const fs::path mods = home.instances / home.id / "mods";
        if (delete_files) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(home.instances / home.id)));
            continue;
        }
        // The folder kept holds what the command made of it, its index saying so.
        const std::string index = TempDir::read(mods / ".qelm-launcher.json");
        const bool imported = command == "mod_import";
        EXPECT_EQ(fs::exists(mods / "beta-1.0.qelmm"), imported);
        EXPECT_EQ(fs::exists(mods / "alpha-1.0.qelmm"), imported);
        EXPECT_EQ(index.find("\"beta\"") != std::string::npos, imported) << index;
        EXPECT_EQ(index.find("\"alpha\"") != std::string::npos, imported) << index;
    }
}

// A deletion killed once it set the game folder aside, before it removed the profile: the next
// reading puts the folder back before it reads, so the profile is listed with its mods. While
// another process holds the profiles' lock (the deletion may be under way), a reading answers at
// once and leaves the folder as it found it.
TEST(ProfilesProcesses, AReadingPutsBackTheGameFolderOfADeletionKilledBeforeItRemovedTheProfile) {
    for (const char* reading : {"profiles_list", "mods_installed"}) {
        SCOPED_TRACE(reading);
        Doomed home;
        ASSERT_NO_FATAL_FAILURE(home.kill_deletion("after"));
        ASSERT_EQ(home.set_aside().size(), 1u);
        const json::Value arguments =
            std::string_view(reading) == "profiles_list" ? json::Value::object() : args({{"profile_id", home.id}});
        {
            HeldLock other(home.cli.app_dir() / "mock" / ".qelm-profiles.lock");
            EXPECT_TRUE(home.cli.one(reading, arguments).contains("ok"));
            EXPECT_EQ(home.set_aside().size(), 1u) << "settled under another's lock";
        }
        const json::Value read = ok(home.cli.one(reading, arguments));
        EXPECT_TRUE(home.set_aside().empty());
        EXPECT_TRUE(fs::exists(home.instances / home.id / "mods" / "alpha-1.0.qelmm"));
        if (std::string_view(reading) == "mods_installed") {
            ASSERT_EQ(read.size(), 1u) << read.dump();
            EXPECT_EQ(read[0]["id"], "alpha");
        } else {
            EXPECT_EQ(home.counts()[home.id], 1);
        }
        home.expect_whole();
    }
}

// A copy fills its game folder aside, locked while it does, and puts it in its place once its
// profile is stored. While it copies the mods, a listing and a change of another process leave
// that folder as it is and the copy ends whole; killed there, it leaves no game folder that no
// profile names once the next take of the profiles' lock has come.
TEST(ProfilesProcesses, ACopyKilledWhileItCopiesTheModsLeavesNoGameFolderBehind) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "let go");
        Doomed home;
        const fs::path go = home.cli.dir / "go", held = home.cli.dir / "held";
        auto gated = home.cli.env;
        wait_before_open(gated, "alpha-1.0.qelmm", go, held);
        const std::vector<std::string> copy{home.cli.exe.string(), "profile_duplicate",
                                            json::write(args({{"id", home.id}}))};
        std::optional<Running> killed;
        std::future<ProcessResult> copying;
        if (kill) killed.emplace(copy, gated);
        else copying = std::async(std::launch::async, [&] { return run_process(copy, gated); });
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the copy never came to the mods";

        EXPECT_EQ(home.counts().size(), 2u);
        ASSERT_TRUE(ok(home.cli.one("profile_update", args({{"id", "default"}, {"input", args({{"name", "x"}})}})))
                        .is_object());
        std::string copy_id;
        if (kill) {
            killed->kill();
            ASSERT_TRUE(ok(home.cli.one("profiles_list")).is_array());
        } else {
            std::ofstream(go).flush();
            const ProcessResult copied = copying.get();
            const json::Value answer = lines(copied.out).back();
            ASSERT_TRUE(answer.contains("ok")) << copied.out << copied.err;
            copy_id = answer["ok"]["id"].get<std::string>();
            EXPECT_EQ(answer["ok"]["mod_count"], 1);
            EXPECT_TRUE(fs::exists(home.instances / copy_id / "mods" / "alpha-1.0.qelmm"));
        }
        const auto listed = home.counts();
        EXPECT_EQ(listed.size(), kill ? 2u : 3u);
        for (const auto& e : fs::directory_iterator(home.instances))
            EXPECT_TRUE(listed.contains(e.path().filename().string())) << e.path() << " is no profile's";
        home.expect_whole();
    }
}

// A copy held at a point while another process deletes its source, keeping the files or
// with them: the copy answers that the profile no longer exists and leaves nothing, no profile,
// no game folder and nothing set aside, and the folder the player kept is as it was. Let go
// with no deletion, the same copy lands whole.
TEST(ProfilesProcesses, ACopyWhoseSourceIsDeletedMeanwhileIsNotMade) {
    enum class Deletion { none, keeping_files, with_files };
    struct Row {
        const char* what;
        bool mods;  // the source has a mods folder with one mod
        const char* gate;
        Deletion deletion;
    };
    const Row rows[] = {
        {"before the mods folder's lock, with files", true, "QELM_CLI_TEST_GATE_COPY_MODS", Deletion::with_files},
        {"before the mods folder's lock, keeping files", true, "QELM_CLI_TEST_GATE_COPY_MODS", Deletion::keeping_files},
        {"mods copied, before it is stored, with files", true, "QELM_CLI_TEST_GATE_COPY_STORE", Deletion::with_files},
        {"mods copied, before it is stored, keeping files", true, "QELM_CLI_TEST_GATE_COPY_STORE",
         Deletion::keeping_files},
        {"no mods folder, with files", false, "QELM_CLI_TEST_GATE_COPY_STORE", Deletion::with_files},
        {"no mods folder, keeping files", false, "QELM_CLI_TEST_GATE_COPY_STORE", Deletion::keeping_files},
        {"before the mods folder's lock, no deletion", true, "QELM_CLI_TEST_GATE_COPY_MODS", Deletion::none},
        {"mods copied, no deletion", true, "QELM_CLI_TEST_GATE_COPY_STORE", Deletion::none},
        {"no mods folder, no deletion", false, "QELM_CLI_TEST_GATE_COPY_STORE", Deletion::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MockCli cli;
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path profiles = cli.app_dir() / "mock" / "profiles";
        const fs::path instances = cli.app_dir() / "mock" / "instances";
        const std::string id =
            ok(cli.one("profile_create", args({{"input", args({{"name", "source"}})}})))["id"].get<std::string>();
        if (row.mods) {
            const fs::path package = cli.dir.write("drop/alpha.qelmm", mod_package("alpha", "1.0"));
            ASSERT_TRUE(ok(cli.one("mod_import", args({{"profile_id", id}, {"path", package.string()}}))).is_object());
            std::ofstream(instances / id / "options.txt") << "the player's";
        }
        const std::string game_before = fs::exists(instances / id) ? tree_snapshot(instances / id) : "";

        const fs::path held = cli.dir / "held", go = cli.dir / "go";
        auto gated = cli.env;
        gated[row.gate] = held.string() + ":" + go.string();
        auto copying = std::async(std::launch::async, [&] {
            return run_process({cli.exe.string(), "profile_duplicate", json::write(args({{"id", id}}))}, gated);
        });
        const bool came = eventually([&] { return fs::exists(held); }, 60s);
        json::Value deleted;
        if (came && row.deletion != Deletion::none)
            deleted =
                cli.one("profile_delete", args({{"id", id}, {"delete_files", row.deletion == Deletion::with_files}}));
        std::ofstream(go).flush();  // let go whatever came, so the copy ends
        ASSERT_TRUE(came) << "the copy never came to its gate";
        if (row.deletion != Deletion::none) {
            ASSERT_TRUE(ok(deleted).is_object());
        }
        const ProcessResult copied = copying.get();
        ASSERT_FALSE(lines(copied.out).empty()) << copied.err;
        const json::Value answer = lines(copied.out).back();

        std::set<std::string> stored, games;
        for (const auto& e : fs::directory_iterator(profiles)) stored.insert(e.path().filename().string());
        if (fs::exists(instances))
            for (const auto& e : fs::directory_iterator(instances)) games.insert(e.path().filename().string());
        if (row.deletion == Deletion::none) {
            ASSERT_TRUE(answer.contains("ok")) << copied.out << copied.err;
            const std::string copy = answer["ok"]["id"].get<std::string>();
            EXPECT_EQ(answer["ok"]["mod_count"], row.mods ? 1 : 0);
            EXPECT_EQ(stored, (std::set<std::string>{"default.json", id + ".json", copy + ".json"}));
            const std::set<std::string> made = row.mods ? std::set<std::string>{id, copy} : std::set<std::string>{};
            EXPECT_EQ(games, made);
            if (row.mods) {
                EXPECT_TRUE(fs::exists(instances / copy / "mods" / "alpha-1.0.qelmm"));
            }
            continue;
        }
        expect_err(answer, "not_found", "That profile no longer exists");
        EXPECT_EQ(stored, std::set<std::string>{"default.json"}) << "a profile was stored";
        const bool kept = row.mods && row.deletion == Deletion::keeping_files;
        const std::set<std::string> left = kept ? std::set<std::string>{id} : std::set<std::string>{};
        EXPECT_EQ(games, left) << "a game folder was left";
        if (kept) {
            EXPECT_EQ(tree_snapshot(instances / id), game_before) << "the kept folder changed";
        }
        const json::Value listed = ok(cli.one("profiles_list"));
        EXPECT_EQ(listed.size(), 1u) << listed.dump();
    }
}

// The issue's road: a damaged default profile in a home where no change has made the profiles'
// lock file yet, or where one stands. The listing answers a fresh one and leaves the file as it
// is; every change of the default profile then keeps the damaged file aside and goes on from a
// fresh one, and a selection goes on too. Nothing the player wrote is lost.
TEST(ProfilesProcesses, ADamagedDefaultProfileNeverStopsAChangeOfIt) {
    const std::string damaged = R"({"id":"default","name":"Mine","memory_mb":4096)";
    const std::tuple<const char*, json::Value, bool> changes[] = {
        {"profile_update", args({{"id", "default"}, {"input", args({{"name", "Edited"}})}}), true},
        {"profile_select", args({{"id", "default"}}), false},
        {"profile_duplicate", args({{"id", "default"}}), true},
        {"game_launch", args({{"profile_id", "default"}}), true},
    };
    for (const bool lock_file : {false, true}) {
        SCOPED_TRACE(lock_file ? "the profiles' lock file standing" : "no lock file yet");
        MockCli cli;
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(ok(cli.one("mc_add_account")).is_object());
        ASSERT_TRUE(ok(cli.one("game_install", args({{"profile_id", "default"}, {"verify", false}}))).is_object());
        const fs::path profiles = cli.app_dir() / "mock" / "profiles";
        const fs::path lock = cli.app_dir() / "mock" / ".qelm-profiles.lock";
        fs::create_directories(profiles);
        auto kept = [&] {
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(profiles))
                if (e.path().filename().native().starts_with("default.json.bad-"))
                    out.push_back(TempDir::read(e.path()));
            return out;
        };
        for (const auto& [command, arguments, stores] : changes) {
            SCOPED_TRACE(command);
            for (const auto& e : fs::directory_iterator(profiles))
                if (e.path().filename().native().starts_with("default.json.bad-")) fs::remove(e.path());
            std::ofstream(profiles / "default.json", std::ios::trunc) << damaged;
            if (!lock_file) {
                fs::remove(lock);
                const json::Value listed = ok(cli.one("profiles_list"));
                EXPECT_EQ(listed[0]["id"], "default");
                EXPECT_EQ(listed[0]["name"], "Qelm Client");
                EXPECT_EQ(TempDir::read(profiles / "default.json"), damaged) << "a listing wrote";
            } else {
                std::ofstream(lock, std::ios::app).flush();
            }

            const json::Value answer = cli.one(command, arguments);
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            if (stores) {
                EXPECT_EQ(kept(), std::vector<std::string>{damaged}) << "the damaged file was not kept aside";
                const json::Value stored = json::parse(TempDir::read(profiles / "default.json")).value();
                EXPECT_EQ(stored["name"], std::string_view(command) == "profile_update" ? "Edited" : "Qelm Client");
            } else {
                EXPECT_EQ(ok(answer)["selected_profile"], "default");
                const auto aside = kept();
                EXPECT_TRUE(aside == std::vector<std::string>{damaged} ||
                            TempDir::read(profiles / "default.json") == damaged)
                    << "the damaged file was lost";
            }
        }
    }
}

TEST(ProfilesProcesses, AChangeClearsTheTemporaryFilesThatKilledWritesLeft) {
    OneProfile home;
    const fs::path left = home.profiles() / (home.id + ".0123456789abcdef.json.tmp");
    std::ofstream(left) << R"({"id": "ha)";
    ASSERT_EQ(home.cli.run({"profile_update", json::write(home.rename_to("again"))}).exit_code, 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(home.stored()["name"], "again");
}

}  // namespace
}  // namespace qelm::test
