#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_home.hpp"
#include "cli/live_script.hpp"
#include "records/builds/index.hpp"
#include "records/datadir/location.hpp"
#include "support/eventually.hpp"
#include "support/folder_watch.hpp"
#include "support/held_lock.hpp"
#include "support/interpose.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string script_of(const std::vector<json::Value>& lines) {
    std::string s;
    for (const auto& l : lines) s += json::write(l) + "\n";
    return s;
}

// A script that moves the data folder to `to`, waits for the move's end and stays until its restart.
std::string move_script(const fs::path& to) {
    return script_of({
        {{"cmd", "data_dir_move"}, {"args", {{"path", to.string()}}}},
        {{"wait_event", "datadir://progress"}, {"where", {{"phase", "done"}}}, {"timeout_ms", 60000}},
        {{"sleep_ms", 20000}},
    });
}

// A launcher that has run once (so its data root beside the executable exists) and holds
// an installed build.
struct DataDirCli : ::testing::Test {
    Cli cli;
    fs::path old_root = cli.dir / "bin" / "QelmClient-data";
    fs::path target = cli.dir / "bigdisk" / "Qelm Data";

    void SetUp() override {
        ASSERT_EQ(cli.run({"app_info"}).exit_code, 0);
        cli.dir.write("bin/QelmClient-data/builds/stable/qelm", "client");
        cli.dir.write("bin/QelmClient-data/shared/assets/objects/aa/aa11", "asset");
        installer::InstalledIndex index;
        installer::InstalledBuild b;
        b.channel = "stable";
        b.version = "1.0.0";
        b.minecraft_version = "26.3";
        b.asset_index = "26";
        b.dir = old_root / "builds" / "stable";
        b.executable = "qelm";
        b.resources_dir = old_root / "shared" / "versions" / "26.3";
        b.installed_at = 1;
        index.channels["stable@26.3"] = b;
        ASSERT_TRUE(installer::write_installed_index(old_root / "installed.json", index));
    }

    json::Value info() {
        auto r = cli.run({"data_dir_info"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return lines(r.out).at(0)["ok"];
    }

    // Runs qelm-cli with `args` until it opens a file called `gate`, holds it there for good, lets
    // `meanwhile` look at what it has done so far, and kills it.
    void kill_at_open(const std::string& gate, std::vector<std::string> args,
                      const std::function<void()>& meanwhile = {}) {
        const fs::path held = cli.dir / fmt::format("held-at-{}", ++kills);
        auto gated = cli.env;
        wait_before_open(gated, gate, cli.dir / "never", held);
        args.insert(args.begin(), cli.exe.string());
        Running process(args, gated);
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "it never opened " << gate;
        if (meanwhile) meanwhile();
    }
    // The arguments of a move to `to` whose script stays open until the process ends.
    std::vector<std::string> move_args(const fs::path& to) {
        return {"--script", cli.dir.write(fmt::format("move-{}.script", ++kills), move_script(to)).string()};
    }
    int kills = 0;

    // What the start after a killed move leaves: the old folder in use and as it was, no note, no
    // folder the move made (`made`, empty: none) and the player's folder (`players`, empty: none)
    // as it was.
    void expect_taken_back(const std::string& old_before, const fs::path& made, const fs::path& players,
                           const std::string& players_before) {
        EXPECT_EQ(info()["path"], old_root.string());
        EXPECT_EQ(tree_snapshot(old_root), old_before);
        EXPECT_FALSE(fs::exists(cli.app_dir() / ".qelm-move-target"));
        if (!made.empty()) {
            EXPECT_FALSE(fs::exists(made)) << "left:\n" << tree_snapshot(made);
        }
        if (!players.empty()) {
            EXPECT_TRUE(fs::is_directory(players));
            EXPECT_EQ(tree_snapshot(players), players_before);
        }
    }
};

TEST_F(DataDirCli, InfoAndValidationDescribeTheFolders) {
    json::Value now = info();
    EXPECT_EQ(now["path"], old_root.string());
    EXPECT_EQ(now["default_path"], cli.app_dir().string());
    EXPECT_TRUE(now["free_bytes"].is_number_unsigned());
    EXPECT_EQ(now["moving"], false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : now.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "default_path", "free_bytes", "moving"}));

    auto ok =
        lines(cli.run({"data_dir_validate", json::write(json::Value{{"path", "  " + target.string() + " "}})}).out);
    EXPECT_EQ(ok.at(0)["ok"]["path"], target.string());
    EXPECT_EQ(ok.at(0)["ok"]["moving"], false);
    EXPECT_TRUE(ok.at(0)["ok"]["free_bytes"].is_number_unsigned());  // from the nearest existing folder

    auto inside =
        lines(cli.run({"data_dir_validate", json::write(json::Value{{"path", (old_root / "x").string()}})}).out);
    EXPECT_EQ(inside.at(0)["err"]["message"], "The new folder can't be inside the current data folder");
}

TEST_F(DataDirCli, AMoveReportsItsPhasesSwitchesAndRestarts) {
    std::string script = script_of({
        {{"cmd", "data_dir_move"}, {"args", {{"path", target.string()}}}, {"id", "move"}},
        {{"cmd", "data_dir_move"}, {"args", {{"path", (cli.dir / "elsewhere").string()}}}, {"id", "again"}},
        {{"cmd", "data_dir_info"}, {"id", "info"}},
        {{"wait_event", "datadir://progress"}, {"where", {{"phase", "done"}}}, {"timeout_ms", 60000}},
        {{"sleep_ms", 20000}},
    });
    auto r = cli.run({"--script", "-"}, script);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);
    std::vector<std::string> phases;
    std::map<std::string, json::Value> answers;
    for (const auto& l : out) {
        if (l.contains("event")) phases.push_back(l["payload"]["phase"].get<std::string>());
        if (l.contains("id")) answers[l["id"].get<std::string>()] = l;
    }
    EXPECT_EQ(answers["move"]["ok"], nullptr);
    EXPECT_EQ(answers["again"]["err"],
              json::parse(R"({"kind":"conflict","message":"The data folder is already being moved"})").value());
    EXPECT_EQ(answers["info"]["ok"]["moving"], true);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "checking");
    EXPECT_EQ(phases.back(), "done");
    std::erase(phases, "copying");
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "switching", "cleaning", "done"}));
    EXPECT_EQ(out.back(), json::parse(R"({"window":"restart"})").value());

    // The next start finds the data in the new folder.
    EXPECT_EQ(info()["path"], target.string());
    EXPECT_EQ(TempDir::read(target / "builds/stable/qelm"), "client");
    EXPECT_FALSE(fs::exists(old_root));
    auto index = installer::load_installed_index(target).value();
    EXPECT_EQ(index.channels.at("stable@26.3").dir, target / "builds" / "stable");
    EXPECT_EQ(index.channels.at("stable@26.3").resources_dir, target / "shared" / "versions" / "26.3");
}

// The restart after a move starts the launcher's own file (here qelm-cli, which, given no
// command, says how it is used), never a program named by an APPIMAGE inherited from another
// AppImage.
TEST_F(DataDirCli, TheRestartAfterAMoveNeverStartsAnInheritedAppImage) {
    const fs::path ran = cli.dir / "other-ran";
    const fs::path other = inherit_other_appimage(cli.dir, ran, cli.env);
    auto r = cli.run({"--script", "-"}, move_script(target));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value());
    EXPECT_TRUE(r.err.starts_with(ignored_appimage(other))) << r.err;
    EXPECT_NE(r.err.find("usage: qelm-cli"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ran)) << TempDir::read(ran);
    EXPECT_EQ(info()["path"], target.string());
}

TEST_F(DataDirCli, ACleanUpCutShortIsFinishedAtTheNextStartAndTheOldFolderCanBeChosenAgain) {
    // A move to `target` that switched and was killed while it removed the old copy.
    fs::create_directories(target);
    for (const char* e : {"builds", "shared", "installed.json"})
        fs::copy(old_root / e, target / e, fs::copy_options::recursive);
    cli.dir.write("bigdisk/Qelm Data/.qelm-move-incomplete", old_root.string());
    cli.dir.write("bin/QelmClient-data/.qelm-move-cleanup", target.string());
    ASSERT_TRUE(datadir::write_location(cli.app_dir() / "data_location.json", target));

    EXPECT_EQ(info()["path"], target.string());
    EXPECT_FALSE(fs::exists(old_root)) << "the start finished the clean-up";
    EXPECT_FALSE(fs::exists(target / ".qelm-move-incomplete"));
    EXPECT_EQ(TempDir::read(target / "builds/stable/qelm"), "client");

    auto r = cli.run({"--script", "-"}, move_script(old_root));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value());
    EXPECT_EQ(info()["path"], old_root.string());
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/qelm"), "client");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DataDirCli, AFailedMoveLeavesTheOldRootInUse) {
    // The index written into the new folder cannot be put in its place.
    preload_interposer(cli.env);
    cli.env["QELM_TEST_RENAME_FAILS"] = fmt::format("installed.json:{}", EIO);
    std::string script = script_of({
        {{"cmd", "data_dir_move"}, {"args", {{"path", target.string()}}}},
        {{"wait_event", "datadir://progress"}, {"where", {{"phase", "failed"}}}, {"timeout_ms", 60000}},
        {{"cmd", "data_dir_info"}},
    });
    auto r = cli.run({"--script", "-"}, script);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);
    json::Value failed;
    for (const auto& l : out)
        if (l.contains("event") && l["payload"]["phase"] == "failed") failed = l["payload"];
    ASSERT_TRUE(failed.is_object()) << r.out;
    EXPECT_NE(failed["error"].get<std::string>().find((target / "installed.json").string()), std::string::npos)
        << failed.dump();
    EXPECT_EQ(out.back()["ok"]["moving"], false);
    EXPECT_EQ(out.back()["ok"]["path"], old_root.string());
    EXPECT_FALSE(fs::exists(cli.dir / "bigdisk"));  // the move made the folders, and takes them back
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/qelm"), "client");
    EXPECT_EQ(info()["path"], old_root.string());
}

// A damaged index stops no move: it is kept aside in the folder the data leaves, and the data
// moves without it, as an install goes on from a fresh one.
TEST_F(DataDirCli, ADamagedIndexIsKeptAsideAndTheMoveGoesOn) {
    const std::string damaged = "{\"channels\": 7}";
    cli.dir.write("bin/QelmClient-data/installed.json", damaged);
    auto r = cli.run({"--script", "-"}, move_script(target));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value());

    EXPECT_EQ(info()["path"], target.string());
    EXPECT_EQ(TempDir::read(target / "builds/stable/qelm"), "client");
    EXPECT_TRUE(installer::load_installed_index(target).value().channels.empty());
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(old_root))
        if (e.path().filename().native().starts_with("installed.json.bad-")) kept.push_back(TempDir::read(e.path()));
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// A move never copies without the install lock: a lock that cannot be taken (a file system
// without locks) fails it before anything is made, and the old folder stays in use.
TEST_F(DataDirCli, AnInstallLockThatCannotBeTakenStopsTheMoveBeforeAnythingIsCopied) {
    preload_interposer(cli.env);
    cli.env["QELM_TEST_FLOCK_FAILS"] = ".qelm-install.lock";
    auto r =
        cli.run({"--script", "-"},
                script_of({
                    {{"cmd", "data_dir_move"}, {"args", {{"path", target.string()}}}},
                    {{"wait_event", "datadir://progress"}, {"where", {{"phase", "failed"}}}, {"timeout_ms", 60000}},
                    {{"cmd", "data_dir_info"}},
                }));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto out = lines(r.out);
    std::string error;
    for (const auto& l : out)
        if (l.contains("event") && l["payload"]["phase"] == "failed") error = l["payload"]["error"];
    EXPECT_NE(error.find((old_root / ".qelm-install.lock").string()), std::string::npos) << r.out;
    EXPECT_EQ(out.back()["ok"]["path"], old_root.string());
    EXPECT_FALSE(fs::exists(cli.dir / "bigdisk")) << "the move went on without the lock";
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/qelm"), "client");
}

// An install asked for by another process while the data folder moves, whenever it comes: before
// the move holds the data folder, while it copies, once the move has cleaned the old folder up,
// once the mover has ended. It is refused, or it lands in the folder the data moved to; the folder
// the move left holds nothing afterwards, neither the install nor its lock file.
TEST_F(DataDirCli, AnInstallOfAnotherProcessDuringAMoveIsRefusedOrLandsInTheNewFolder) {
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    const std::vector<std::string> install{cli.exe.string(), "game_install",
                                           R"({"profile_id":"default","verify":false})"};
    // Recorded once, so an install that gets the data folder first is over at once.
    ASSERT_TRUE(lines(run_process(install, cli.env).out).back().contains("ok"));
    const char* const moments[] = {"before the move", "while it copies", "after the clean-up", "after the mover ended"};
    // A file the move copies with the data, whose opening holds a mover in its copy for as long as
    // a trial wants: a small data folder is copied before anyone could look.
    fs::create_directories(old_root / "cache");
    std::ofstream(old_root / "cache" / "move-gate") << "gate";
    fs::path from = old_root, to = target;
    for (int trial = 0; trial < 20; ++trial) {
        const int when = trial % 4;
        SCOPED_TRACE(fmt::format("trial {}: {}", trial, moments[when]));
        // The install starts on the old folder and waits to open its lock file until `go`.
        const fs::path go = cli.dir / fmt::format("go-{}", trial), waiting = cli.dir / fmt::format("waiting-{}", trial);
        auto gated = cli.env;
        wait_before_open(gated, ".qelm-install.lock", go, waiting);
        auto installing = std::async(std::launch::async, [&] { return run_process(install, gated); });
        ASSERT_TRUE(eventually([&] { return fs::exists(waiting); }, 60s)) << "the install never asked for the lock";
        auto release = [&] { std::ofstream(go).flush(); };
        if (when == 0) release();
        const fs::path copied = cli.dir / fmt::format("copied-{}", trial),
                       copying = cli.dir / fmt::format("copying-{}", trial);
        auto mover = cli.env;
        if (when == 1) wait_before_open(mover, "move-gate", copied, copying);
        auto moving = std::async(std::launch::async, [&] {
            return run_process({cli.exe.string(), "--script", "-"}, mover, move_script(to));
        });
        if (when == 1) {
            EXPECT_TRUE(eventually([&] { return fs::exists(copying); }, 60s)) << "the move never copied";
            EXPECT_TRUE(fs::exists(to / ".qelm-move-incomplete"));
            release();
            std::ofstream(copied).flush();
        } else if (when == 2) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(from); }, 60s));
        } else if (when == 3) {
            moving.wait();
        }
        release();
        const ProcessResult moved = moving.get(), installed = installing.get();

        // A trial that goes wrong stops the test: the trials after it would start from its leftovers.
        ASSERT_EQ(lines(moved.out).back(), json::parse(R"({"window":"restart"})").value()) << moved.out << moved.err;
        const json::Value answer = lines(installed.out).back();
        if (answer.contains("err")) {
            EXPECT_EQ(answer["err"]["kind"], "conflict") << answer.dump();
            const std::string message = answer["err"]["message"];
            EXPECT_TRUE(message == "Another download is already running" ||
                        message == "The data folder was moved - restart the launcher")
                << message;
        } else {
            ASSERT_TRUE(answer.contains("ok")) << installed.out << installed.err;
            EXPECT_TRUE(installer::load_installed_index(to).value().channels.contains("mock:stable"))
                << "the install is not in the new folder";
        }
        ASSERT_FALSE(fs::exists(from)) << "the old folder holds:\n" << tree_snapshot(from);
        EXPECT_EQ(info()["path"], to.string());
        std::swap(from, to);
    }
}

// Another process that starts while a move copies, or before it switches (a listing, an install,
// a plain start), finds the move's marks and leaves them as they are: the move ends with every
// file of the data folder in the folder the pointer names. A mover killed at the same moments is
// settled by the next start as before: the old folder stays in use, whole, and the target goes.
TEST_F(DataDirCli, AStartDuringAMoveLeavesItsMarksAndOneAfterAKillTakesTheMoveBack) {
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    // Files whose opening holds the mover where a trial wants it: one copied with the data, and
    // the old folder's clean-up marker, written just before the switch.
    fs::create_directories(old_root / "cache");
    std::ofstream(old_root / "cache" / "move-gate") << "gate";
    const std::pair<const char*, const char*> moments[] = {{"while it copies", "move-gate"},
                                                           {"before the switch", ".qelm-move-cleanup"}};
    const std::vector<std::vector<std::string>> others =
        {{"profiles_list"}, {"game_install", R"({"profile_id":"default","verify":false})"}, {"app_info"}, {}};
    auto whole = [&](const fs::path& root) {
        EXPECT_EQ(info()["path"], root.string());
        EXPECT_EQ(TempDir::read(root / "builds/stable/qelm"), "client");
        EXPECT_EQ(TempDir::read(root / "shared/assets/objects/aa/aa11"), "asset");
        EXPECT_EQ(TempDir::read(root / "cache/move-gate"), "gate");
        auto index = installer::load_installed_index(root);
        ASSERT_TRUE(index) << index.error().debug();
        EXPECT_EQ(index->channels.at("stable@26.3").dir, root / "builds" / "stable");
    };
    fs::path from = old_root, to = target;
    int trial = 0;
    for (const auto& [moment, gate] : moments) {
        for (const auto& other : others) {
            const bool kill = other.empty();
            SCOPED_TRACE(fmt::format("{}: {}", moment, kill ? "the mover killed" : other.front()));
            const fs::path go = cli.dir / fmt::format("go-{}", trial), held = cli.dir / fmt::format("held-{}", ++trial);
            auto gated = cli.env;
            wait_before_open(gated, gate, go, held);
            const std::vector<std::string> move{cli.exe.string(), "--script", "-"};
            const std::string script = move_script(to);
            if (kill) {
                // Held at the gate until it is killed.
                const fs::path file = cli.dir / fmt::format("move-{}.script", trial);
                std::ofstream(file) << script;
                Running mover({cli.exe.string(), "--script", file.string()}, gated);
                ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the move never reached the gate";
                ASSERT_TRUE(fs::exists(to / ".qelm-move-incomplete"));
                mover.kill();
                whole(from);
                EXPECT_FALSE(fs::exists(to)) << "the killed move's copy is still there:\n" << tree_snapshot(to);
                continue;
            }
            auto moving = std::async(std::launch::async, [&] { return run_process(move, gated, script); });
            const bool reached = eventually([&] { return fs::exists(held); }, 60s);
            // While the mover is held, the other process runs to its end.
            const ProcessResult meanwhile = reached ? cli.run(other) : ProcessResult{};
            std::ofstream(go).flush();
            const ProcessResult moved = moving.get();
            ASSERT_TRUE(reached) << "the move never reached the gate: " << moved.out << moved.err;
            EXPECT_FALSE(lines(meanwhile.out).empty()) << meanwhile.err;
            // A trial that goes wrong stops the test: the trials after it would start from its leftovers.
            ASSERT_EQ(lines(moved.out).back(), json::parse(R"({"window":"restart"})").value())
                << moved.out << moved.err;
            whole(to);
            ASSERT_FALSE(fs::exists(from / "builds")) << "the old folder holds:\n" << tree_snapshot(from);
            std::swap(from, to);
        }
    }
}

// A mover killed at any step before its switch, into a folder it makes (alone or in a folder of the
// player's), an empty folder of the player's or one that holds the player's file: the next start
// takes back everything the move made and nothing else, so the old folder stays in use, whole, and
// the target is as it was before the move and is accepted again.
TEST_F(DataDirCli, AMoveKilledAtAnyStepBeforeItsSwitchLeavesNoTraceAtTheNextStart) {
    // Where the mover is held: at its write probe (the folders on the way made), at its look at the
    // free space (the target checked, its install lock taken), at the opening of a file copied with
    // the data, and at the old folder's clean-up marker, written just before the switch.
    cli.dir.write("bin/QelmClient-data/cache/move-gate", "gate");
    cli.dir.write("bin/QelmClient-data/.qelm-install.lock", "");  // as the first install made it
    const std::string old_before = tree_snapshot(old_root);
    struct Moment {
        const char* what;
        const char* gate;  // the file whose opening holds the mover; none: its free-space program
    };
    const Moment moments[] = {{"while it probes its target", ".qelm-write-test"},
                              {"while it checks its target", nullptr},
                              {"while it copies", "move-gate"},
                              {"just before its switch", ".qelm-move-cleanup"}};
    struct Target {
        const char* what;
        fs::path path;
        fs::path made;  // the topmost folder the move makes; empty: none
        fs::path players;  // the player's folder, at or around the target, as `prepare` makes it; empty: none
        void (*prepare)(const fs::path& players);
    };
    auto empty = [](const fs::path& at) { fs::create_directories(at); };
    auto with_file = [](const fs::path& at) {
        fs::create_directories(at / "photos");
        std::ofstream(at / "photos" / "notes.txt") << "the player's";
    };
    const Target targets[] = {
        {"a folder the move makes", cli.dir / "bigdisk" / "Qelm Data", cli.dir / "bigdisk", {}, nullptr},
        {"a folder the move makes in one with the player's file", cli.dir / "theirs" / "Qelm Data",
         cli.dir / "theirs" / "Qelm Data", cli.dir / "theirs", with_file},
        {"an empty folder of the player's", cli.dir / "empty", {}, cli.dir / "empty", empty},
        {"a folder with the player's file", cli.dir / "mine", {}, cli.dir / "mine", with_file},
    };
    int trial = 0;
    for (const Moment& moment : moments) {
        for (const Target& target : targets) {
            SCOPED_TRACE(fmt::format("{}, into {}", moment.what, target.what));
            fs::remove_all(target.made.empty() ? target.path : target.made);  // whatever an earlier row left
            if (target.prepare) target.prepare(target.players);
            const std::string players_before = target.players.empty() ? "" : tree_snapshot(target.players);
            const fs::path held = cli.dir / fmt::format("held-{}", ++trial);
            auto gated = cli.env;
            if (moment.gate) {
                wait_before_open(gated, moment.gate, cli.dir / "never", held);
            } else {
                // A free-space program that waits for as long as the mover lives.
                const fs::path shim = cli.dir.write(
                    fmt::format("slow-df-{}/df", trial),
                    fmt::format("#!/bin/sh\n: > '{}'\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n",
                                held.string()));
                fs::permissions(shim, fs::perms::owner_exec, fs::perm_options::add);
                gated["PATH"] = shim.parent_path().string() + ":" + gated["PATH"];
            }
            const fs::path script = cli.dir.write(fmt::format("move-{}.script", trial), move_script(target.path));
            {
                Running mover({cli.exe.string(), "--script", script.string()}, gated);
                ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the move never reached the step";
            }

            expect_taken_back(old_before, target.made, target.players, players_before);
            auto valid = cli.run({"data_dir_validate", json::write(json::Value{{"path", target.path.string()}})});
            EXPECT_EQ(lines(valid.out).at(0)["ok"]["path"], target.path.string()) << valid.out;
        }
    }
}

// A start that takes back a killed move and is itself killed in the middle of that, while it
// removes the move's copy, leaves the move noted: the start after it takes back everything the
// move made, its folders too, and keeps the player's files and the old folder whole.
TEST_F(DataDirCli, AStartKilledWhileItTakesAKilledMoveBackLeavesItToTheNextStart) {
    cli.dir.write("bin/QelmClient-data/.qelm-install.lock", "");  // as the first install made it
    const std::string old_before = tree_snapshot(old_root);
    struct Target {
        const char* what;
        fs::path path;
        fs::path made;  // the topmost folder the move makes; empty: none
    };
    const Target targets[] = {
        {"a folder the move makes", cli.dir / "bigdisk" / "Qelm Data", cli.dir / "bigdisk"},
        {"a folder with the player's file", cli.dir / "mine", {}},
    };
    cli.dir.write("mine/photos/notes.txt", "the player's");
    const std::string mine_before = tree_snapshot(cli.dir / "mine");
    for (const Target& target : targets) {
        SCOPED_TRACE(target.what);
        // The mover, killed just before its switch: its whole copy is in the target.
        ASSERT_NO_FATAL_FAILURE(kill_at_open(".qelm-move-cleanup", move_args(target.path)));
        ASSERT_TRUE(fs::exists(target.path / "builds" / "stable" / "qelm"));
        // The start that takes it back, killed as it removes the copy: the builds gone, the shared
        // files not yet.
        ASSERT_NO_FATAL_FAILURE(kill_at_open("aa", {"data_dir_info"}));
        ASSERT_FALSE(fs::exists(target.path / "builds"));
        ASSERT_TRUE(fs::exists(target.path / "shared" / "assets" / "objects" / "aa"))
            << "the take-back was not cut short";
        expect_taken_back(old_before, target.made, cli.dir / "mine", mine_before);
    }
}

// A target typed through a folder that is not there ("new/../new2") or through a link leads to one
// folder: the move checks, copies into, notes and names in the pointer that folder, and never makes
// the folder the path only passes through, whether it switches or is killed and taken back.
TEST_F(DataDirCli, AMoveGoesToTheFolderItsPathLeadsToAndMakesNoOther) {
    const fs::path disk = cli.dir / "disk", leads_to = disk / "new2";
    fs::create_directories(disk);
    fs::create_directory_symlink(disk, cli.dir / "via");
    cli.dir.write("bin/QelmClient-data/cache/move-gate", "gate");
    struct Row {
        const char* what;
        fs::path typed;
    };
    const Row rows[] = {
        {"through a folder that is not there", disk / "new" / ".." / "new2"},
        {"through a link", cli.dir / "via" / "new" / ".." / "." / "new2" / ""},
    };
    for (const Row& row : rows) {
        for (const bool killed : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", row.what, killed ? "killed while it copies" : "switched"));
            FolderWatch made(disk, IN_CREATE | IN_MOVED_TO);
            if (killed) {
                ASSERT_NO_FATAL_FAILURE(kill_at_open("move-gate", move_args(row.typed), [&] {
                    const std::string note = TempDir::read(cli.app_dir() / ".qelm-move-target");
                    EXPECT_EQ(note.substr(0, note.find('\0')), leads_to.string());
                    EXPECT_TRUE(fs::exists(leads_to / ".qelm-move-incomplete"));
                }));
                EXPECT_EQ(info()["path"], old_root.string());
                EXPECT_FALSE(fs::exists(leads_to)) << "left:\n" << tree_snapshot(leads_to);
            } else {
                const ProcessResult r = cli.run({"--script", "-"}, move_script(row.typed));
                ASSERT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value()) << r.out << r.err;
                const json::Value pointer = json::parse(TempDir::read(cli.app_dir() / "data_location.json")).value();
                EXPECT_EQ(pointer["path"], leads_to.string());
                EXPECT_EQ(info()["path"], leads_to.string());
                EXPECT_EQ(TempDir::read(leads_to / "builds/stable/qelm"), "client");
                EXPECT_EQ(installer::load_installed_index(leads_to).value().channels.at("stable@26.3").dir,
                          leads_to / "builds" / "stable");
            }
            for (const auto& e : made.seen()) EXPECT_NE(e.name, "new") << "the move made the folder it passes through";
            EXPECT_FALSE(fs::exists(disk / "new"));
            if (!killed) {
                // Back to where the next row starts from.
                const ProcessResult back = cli.run({"--script", "-"}, move_script(old_root));
                ASSERT_EQ(lines(back.out).back(), json::parse(R"({"window":"restart"})").value())
                    << back.out << back.err;
                ASSERT_EQ(info()["path"], old_root.string());
            }
        }
    }
}

// A move refused, or one that fails before it copies, leaves everything as it was: no lock file in
// the data folder or in the target, no folder made on the way, no note. A lock file that stood in
// the data folder before stays.
TEST_F(DataDirCli, AMoveRefusedOrFailedBeforeItCopiesLeavesEverythingAsItWas) {
    cli.dir.write("a-file", "mine");
    // A chain of links that leads into the data folder, to a folder that is not there.
    fs::create_symlink(cli.dir / "chain-2", cli.dir / "chain-1");
    fs::create_symlink(old_root / "not-there", cli.dir / "chain-2");
    // A free-space program that finds no room.
    const fs::path df = cli.dir.write("no-room/df",
                                      "#!/bin/sh\n"
                                      "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                                      "echo '/dev/x 1000 1000 0 100% /'\n");
    fs::permissions(df, fs::perms::owner_exec, fs::perm_options::add);
    const fs::path held = cli.dir / "held", locked = cli.dir / "locked";
    HeldLock other(held / ".qelm-install.lock");
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
    // Root without the right to pass over a folder's permissions, as a player is.
    std::vector<std::string> as_player;
    if (::geteuid() == 0) as_player = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};

    // The launcher's folders and the names made beside them.
    auto everything = [&] {
        std::string names;
        for (const auto& e : fs::directory_iterator(cli.dir.path())) names += e.path().filename().string() + "\n";
        std::string all;
        for (const fs::path& p : {cli.dir / "xdg", old_root, cli.dir / "home", held, locked})
            all += "in " + p.string() + ":\n" + tree_snapshot(p);
        return all + "beside them:\n" + names;
    };
    struct Row {
        const char* what;
        fs::path typed;
        std::string error;
        bool refused = false;  // answered at once, else reported as the move's failure
        bool lock_file_stood = false;  // in the data folder, as an install leaves it
        bool no_room = false;
        bool as_player = false;
    };
    const std::string cannot_write = "Can't write to that folder",
                      no_room = "Not enough free space: need 1 MB, 0 MB available",
                      busy = "Another launcher is using that folder - pick another folder";
    const Row rows[] = {
        {.what = "a path through a file",
         .typed = cli.dir / "a-file" / ".." / "new",
         .error = cannot_write,
         .refused = true},
        {.what = "a chain of links that leads nowhere",
         .typed = cli.dir / "chain-1",
         .error = cannot_write,
         .refused = true},
        {.what = "a folder that cannot be written", .typed = locked, .error = cannot_write, .as_player = true},
        {.what = "no room in the target", .typed = target, .error = no_room, .no_room = true},
        {.what = "no room, the lock file standing",
         .typed = target,
         .error = no_room,
         .lock_file_stood = true,
         .no_room = true},
        {.what = "a target another process holds", .typed = held, .error = busy},
        {.what = "a target another process holds, the lock file standing",
         .typed = held,
         .error = busy,
         .lock_file_stood = true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> command;
        if (row.as_player) {
            command = as_player;
            if (!command.empty() && run_process({command[0], command[1], "/bin/true"}, cli.env).exit_code != 0) {
                std::cout << "skipped: " << row.what << " cannot be made here\n";
                continue;
            }
        }
        if (row.lock_file_stood) cli.dir.write("bin/QelmClient-data/.qelm-install.lock", "");
        else fs::remove(old_root / ".qelm-install.lock");
        auto env = cli.env;
        if (row.no_room) env["PATH"] = df.parent_path().string() + ":" + env["PATH"];
        const std::string before = everything();

        std::vector<json::Value> script = {{{"cmd", "data_dir_move"}, {"args", {{"path", row.typed.string()}}}}};
        if (!row.refused)
            script.push_back(
                {{"wait_event", "datadir://progress"}, {"where", {{"phase", "failed"}}}, {"timeout_ms", 60000}});
        command.insert(command.end(), {cli.exe.string(), "--script", "-"});
        const ProcessResult r = run_process(command, env, script_of(script));
        std::string answer, failed;
        for (const auto& l : lines(r.out)) {
            if (l.contains("err")) answer = l["err"]["message"];
            if (l.contains("event") && l["payload"]["phase"] == "failed") failed = l["payload"]["error"];
        }
        EXPECT_EQ(row.refused ? answer : failed, row.error) << r.out << r.err;
        EXPECT_EQ(everything(), before);
        EXPECT_EQ(info()["path"], old_root.string());
    }
}

// A start that finds the data root's lock held by another process (an install in the window, say)
// leaves a killed move's note for a later start. A move it then makes, once it has that lock, takes
// back what the killed move made before its own note takes that note's place, so the folder the
// killed move made is not left behind for ever; where another process holds that folder's lock,
// the move is refused and leaves the note for a later start.
TEST_F(DataDirCli, AMoveAfterAStartThatCouldNotSettleAKilledMoveTakesThatMoveBackFirst) {
    const fs::path first = cli.dir / "bigdisk" / "Qelm Data", second = cli.dir / "otherdisk" / "Qelm Data";
    const fs::path note = cli.app_dir() / ".qelm-move-target";
    int trial = 0;
    for (const bool first_held : {true, false}) {
        SCOPED_TRACE(first_held ? "the killed move's target held by another process" : "its target free");
        {
            // Killed while it checks its target, at its look at the free space: the folder it made
            // holds its lock file alone.
            const fs::path held = cli.dir / fmt::format("held-{}", ++trial);
            auto slow = cli.env;
            const fs::path shim =
                cli.dir.write(fmt::format("slow-df-{}/df", trial),
                              fmt::format("#!/bin/sh\n: > '{}'\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n",
                                          held.string()));
            fs::permissions(shim, fs::perms::owner_exec, fs::perm_options::add);
            slow["PATH"] = shim.parent_path().string() + ":" + slow["PATH"];
            const fs::path script = cli.dir.write(fmt::format("move-{}.script", trial), move_script(first));
            Running mover({cli.exe.string(), "--script", script.string()}, slow);
            ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s)) << "the move never reached the step";
        }
        ASSERT_TRUE(fs::exists(first / ".qelm-install.lock"));
        std::optional<HeldLock> target(std::in_place, first / ".qelm-install.lock");
        if (!first_held) target.reset();

        HeldLock install(old_root / ".qelm-install.lock");
        LiveScript mover(cli);
        mover.send(json::Value{{"cmd", "data_dir_move"}, {"args", {{"path", second.string()}}}, {"id", 1}});
        // Answered once its start is over, which left the killed move's marks to the lock's holder.
        ASSERT_TRUE(eventually(
            [&] {
                mover.read(100ms);
                return mover.answered(1);
            },
            60s));
        EXPECT_EQ(mover.answers().at(1)["ok"], json::Value()) << json::write(mover.answers().at(1));
        EXPECT_TRUE(fs::exists(note));
        install.release();
        mover.send(json::Value{{"wait_event", "datadir://progress"},
                               {"where", {{"phase", first_held ? "failed" : "done"}}},
                               {"timeout_ms", 60000}});
        mover.send(json::Value{{"sleep_ms", first_held ? 0 : 20000}});
        mover.finish();

        if (first_held) {
            const auto& printed = mover.printed();
            auto failed = std::find_if(printed.begin(), printed.end(), [](const json::Value& l) {
                return l.contains("payload") && l["payload"].contains("phase") && l["payload"]["phase"] == "failed";
            });
            ASSERT_NE(failed, printed.end());
            EXPECT_EQ((*failed)["payload"]["error"], "The data folder is already being moved");
            EXPECT_EQ(info()["path"], old_root.string());
            EXPECT_FALSE(fs::exists(second)) << "left:\n" << tree_snapshot(second);
            EXPECT_TRUE(fs::exists(note)) << "the killed move's note is gone while its target is held";
            target.reset();
            EXPECT_EQ(info()["path"], old_root.string());
        } else {
            EXPECT_EQ(info()["path"], second.string());
            EXPECT_EQ(TempDir::read(second / "builds/stable/qelm"), "client");
        }
        EXPECT_FALSE(fs::exists(cli.dir / "bigdisk")) << "left:\n" << tree_snapshot(cli.dir / "bigdisk");
        EXPECT_FALSE(fs::exists(note));
    }
}

// An install of another process that comes to the data root's lock only once a move has left that
// root is refused, and the folder the move left never appears again, not even for the moment a
// lock's take would make it and take it back.
TEST_F(DataDirCli, AnInstallThatComesToItsLockAfterAMoveNeverMakesTheOldFolderAgain) {
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    const fs::path go = cli.dir / "go", waiting = cli.dir / "waiting";
    auto gated = cli.env;
    wait_before_open(gated, ".qelm-install.lock", go, waiting);
    auto installing = std::async(std::launch::async, [&] {
        return run_process({cli.exe.string(), "game_install", R"({"profile_id":"default","verify":false})"}, gated);
    });
    // Released at the latest when the test ends, so no process is left waiting.
    struct Release {
        fs::path go;
        ~Release() { std::ofstream(go).flush(); }
    } release{go};
    ASSERT_TRUE(eventually([&] { return fs::exists(waiting); }, 60s)) << "the install never asked for the lock";

    const ProcessResult moved = cli.run({"--script", "-"}, move_script(target));
    ASSERT_EQ(lines(moved.out).back(), json::parse(R"({"window":"restart"})").value()) << moved.out << moved.err;
    ASSERT_FALSE(fs::exists(old_root));

    // Every name made where the old folder stood, from here on.
    FolderWatch made(old_root.parent_path(), IN_CREATE | IN_MOVED_TO);
    std::ofstream(go).flush();
    const ProcessResult installed = installing.get();
    const json::Value answer = lines(installed.out).back();
    EXPECT_EQ(answer["err"],
              json::parse(R"({"kind":"conflict","message":"The data folder was moved - restart the launcher"})")
                  .value())
        << installed.out << installed.err;
    for (const auto& e : made.seen())
        EXPECT_NE(e.name, old_root.filename().string()) << "the old folder was made again";
    EXPECT_FALSE(fs::exists(old_root));
    EXPECT_EQ(info()["path"], target.string());
}

// A data folder where nothing can be made (a read-only mount, a folder the user may not write)
// holds no install either, so the lock is the process's alone, and a move away from it goes.
TEST_F(DataDirCli, AMoveAwayFromADataFolderWhereNothingCanBeMadeGoes) {
    struct Row {
        const char* what;
        std::vector<std::string> wrapper;  // runs qelm-cli
        void (*prepare)(const fs::path& root);
    };
    const std::string root = old_root.string();
    const Row rows[] = {
        {"a read-only mount",
         {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
          R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@")", root},
         [](const fs::path&) {}},
        // The user, even root, without the right to pass over a folder's permissions.
        {"a folder that cannot be written",
         {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"},
         [](const fs::path& at) { fs::permissions(at, fs::perms::owner_write, fs::perm_options::remove); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != rows) {  // the home as the fixture made it, the last move undone
            fs::remove(cli.app_dir() / "data_location.json");
            fs::remove_all(target);
            SetUp();
        }
        std::vector<std::string> probe = row.wrapper;
        probe.push_back("/bin/true");
        if (run_process(probe, cli.env).exit_code != 0) {
            std::cout << "skipped: " << row.what << " cannot be made here\n";
            continue;
        }
        row.prepare(old_root);
        std::vector<std::string> command = row.wrapper;
        command.insert(command.end(), {cli.exe.string(), "--script", "-"});
        auto r = run_process(command, cli.env, move_script(target));
        fs::permissions(old_root, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(lines(r.out).back(), json::parse(R"({"window":"restart"})").value()) << r.out;
        EXPECT_EQ(info()["path"], target.string());
        EXPECT_EQ(TempDir::read(target / "builds/stable/qelm"), "client");
    }
}

}  // namespace
}  // namespace qelm::test
