// Mod commands of several qelm-cli processes on one mods folder: none loses another's index
// entry, an install killed half-way leaves no package of its plan in place (also when another
// hand rewrote the index meanwhile), and none waits for another longer than the lock's limit.
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cli/killed_plan.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"
#include "records/mods/package.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/folder_watch.hpp"
#include "support/profile_fixtures.hpp"
#include "support/run_process.hpp"
#include "support/test_app.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// A catalogue on a local HTTPS service, and a qelm-cli home in development mode using it.
struct Catalogue {
    TempDir certs;
    TestCert cert{certs};
    FakeService service{cert};
    std::map<std::string, std::string> packages;
    Cli cli;

    Catalogue() {
        cli.env["QELM_DEV"] = "1";
        cli.env["QELM_API_BASE"] = service.base();
        cli.env["QELM_TEST_CA_FILE"] = cert.cert().string();
    }
    // Publishes version 1.0 of `slug`; its package is served unless `served` is false.
    void publish(const std::string& slug, json::Value depends, bool served = true,
                 const json::Value& more = json::Value::object()) {
        packages[slug] = publish_mod(service, service, slug, std::move(depends), served, more);
    }
    // The default profile's mods folder, as the player makes it: a listing makes none.
    fs::path mods_folder() {
        const fs::path mods = cli.dir / "xdg" / ".qelmclient" / "mods";
        EXPECT_EQ(cli.run({"mods_installed", R"({"profile_id":"default"})"}).exit_code, 0);
        EXPECT_FALSE(fs::exists(mods)) << "made by a listing";
        fs::create_directories(mods);
        return mods;
    }
    json::Value installed() {
        auto r = cli.run({"mods_installed", R"({"profile_id":"default"})"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return lines(r.out).back()["ok"];
    }
};

std::set<std::string> indexed_ids(const fs::path& mods) {
    std::set<std::string> out;
    const json::Value index = json::parse(TempDir::read(mods / ".qelm-launcher.json")).value();
    for (const auto& m : index["mods"]) out.insert(m["id"].get<std::string>());
    return out;
}

// A package's route that holds every request until the test lets it go, then answers as `answer`
// says. Let go at the latest when the holder goes.
class HeldPackage {
public:
    HeldPackage(FakeService& service, const std::string& path, std::function<void(httplib::Response&)> answer) {
        service.route("GET", path, [this, answer](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m_);
            asked_ = true;
            let_go_.wait(lock, [&] { return released_; });
            answer(res);
        });
    }
    HeldPackage(const HeldPackage&) = delete;
    HeldPackage& operator=(const HeldPackage&) = delete;
    ~HeldPackage() { release(); }
    // Whether a request came within a minute.
    bool asked() {
        return eventually(
            [&] {
                std::lock_guard lock(m_);
                return asked_;
            },
            std::chrono::seconds(60));
    }
    void release() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        let_go_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable let_go_;
    bool asked_ = false, released_ = false;
};

TEST(ModsProcesses, SixProcessesChangingOneProfileAtOnceKeepEveryIndexEntry) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    std::vector<std::pair<std::string, json::Value>> commands;
    for (const char* slug : {"fps-display", "chunk-borders", "freelook"})
        commands.push_back({"mod_install", args({{"profile_id", "default"}, {"slug", slug}})});
    for (const char* id : {"imp-a", "imp-b", "imp-c"}) {
        auto path = cli.dir.write(fmt::format("drop/{}.qelmm", id), mod_package(id, "1.0"));
        commands.push_back({"mod_import", args({{"profile_id", "default"}, {"path", path.string()}})});
    }
    const std::set<std::string> want = {"base", "fps-display", "chunk-borders", "freelook", "imp-a", "imp-b", "imp-c"};
    const auto base = cli.dir.write("drop/base.qelmm", mod_package("base", "1.0"));

    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        if (fs::exists(mods)) fs::remove_all(mods);
        ASSERT_TRUE(ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", base.string()}}))).is_object());

        std::vector<std::future<ProcessResult>> runs;
        for (const auto& [command, arguments] : commands)
            runs.push_back(std::async(std::launch::async, [&, command = command, arguments = arguments] {
                return cli.run({command, json::write(arguments)});
            }));
        for (auto& run : runs) {
            ProcessResult r = run.get();
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        ASSERT_EQ(indexed_ids(mods), want);
        for (const auto& name : folder_names(mods)) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
}

TEST(ModsProcesses, EightImportsFromEightProcessesKeepEveryPackageWithAFolderAtTheLockName) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    std::vector<std::string> ids;
    std::vector<fs::path> drops;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(fmt::format("pkg-{}", i));
        drops.push_back(cli.dir.write(fmt::format("drop/m{}.qelmm", i), mod_package(ids.back(), "1.0")));
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        if (fs::exists(mods)) fs::remove_all(mods);
        fs::create_directories(mods / ".qelm-launcher.lock");

        std::vector<std::future<ProcessResult>> runs;
        for (const auto& drop : drops)
            runs.push_back(std::async(std::launch::async, [&, drop] {
                return cli.run({"mod_import", json::write(args({{"profile_id", "default"}, {"path", drop.string()}}))});
            }));
        std::set<std::string> answered_ok;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const ProcessResult r = runs[i].get();
            if (r.exit_code == 0) answered_ok.insert(ids[i]);
            else ADD_FAILURE() << ids[i] << ": " << r.out << r.err;
        }

        std::set<std::string> listed;
        const json::Value listing = cli.one("mods_installed", args({{"profile_id", "default"}}));
        for (const auto& mod : ok(listing)) listed.insert(mod["id"].get<std::string>());
        std::set<std::string> in_folder;
        for (const auto& id : answered_ok)
            if (fs::exists(mods / fmt::format("{}-1.0.qelmm", id))) in_folder.insert(id);
        EXPECT_EQ(listed, answered_ok);
        EXPECT_EQ(indexed_ids(mods), answered_ok);
        EXPECT_EQ(in_folder, answered_ok);
    }
}

TEST(ModsProcesses, AnInstallKilledHalfWayLeavesNoPackageOfItsPlanAndTheNextCommandClearsItsParts) {
    Catalogue catalogue;
    // A plan of three packages: "app" and the two it needs, fetched in key order.
    catalogue.publish("app", json::parse(R"({"lib-a":"*","lib-b":"*"})").value());
    catalogue.publish("lib-a", json::Value::object());
    catalogue.publish("lib-b", json::Value::object(), false);
    // The third is held until the test lets it go.
    HeldPackage third(catalogue.service, "/files/lib-b-1.0.qelmm", [](httplib::Response& res) { res.status = 503; });

    Cli& cli = catalogue.cli;
    const fs::path mods = catalogue.mods_folder();
    ASSERT_FALSE(mods.empty());

    {
        Running install({cli.exe.string(), "mod_install", R"({"profile_id":"default","slug":"app"})"}, cli.env);
        ASSERT_TRUE(third.asked());
        install.kill();
    }
    third.release();

    std::size_t parts = 0;
    for (const auto& name : folder_names(mods)) {
        EXPECT_FALSE(name.ends_with(".qelmm")) << name << " was put in place";
        parts += name.ends_with(".part");
    }
    EXPECT_EQ(parts, 3u) << "the killed run's part files";

    EXPECT_EQ(catalogue.installed(), json::Value::array());
    for (const auto& name : folder_names(mods)) EXPECT_FALSE(name.ends_with(".part")) << name << " was left";
}

// A plan killed at a step, in a home of its own.
struct KilledPlanHome : Catalogue {
    KilledPlan plan{cli, service, service};
};

TEST(ModsProcesses, APlanKilledBetweenItsRenamesIsUndoneOrFinishedByTheNextCommand) {
    const std::tuple<const char*, std::size_t, bool> cases[] = {
        {"between the first and the second rename", 1, false},
        {"between the last rename and the index", 3, false},
        {"once the index is written", 4, true},
    };
    for (const auto& [what, step, done] : cases) {
        SCOPED_TRACE(what);
        KilledPlanHome home;
        KilledPlan& plan = home.plan;
        ASSERT_NO_FATAL_FAILURE(plan.prepare());
        ASSERT_NO_FATAL_FAILURE(plan.kill_at(step));
        const fs::path& mods = plan.mods;

        const json::Value listed = plan.listed();
        std::map<std::string, json::Value> by_id;
        for (const auto& mod : listed) by_id[mod["id"].get<std::string>()] = mod;
        EXPECT_EQ(by_id.at("keep")["source"], "local");
        if (!done) {
            // Undone: as before the plan.
            EXPECT_EQ(by_id.size(), 2u) << listed.dump();
            EXPECT_EQ(by_id.at("lib-a")["version"], "0.9");
            EXPECT_EQ(snapshot(mods), plan.before);
            continue;
        }
        // Finished: as after the plan, the replaced lib-a 0.9 gone with nothing left of the plan.
        EXPECT_EQ(by_id.size(), 4u) << listed.dump();
        for (const char* id : {"app", "lib-a", "lib-b"}) {
            EXPECT_EQ(by_id.at(id)["source"], "catalog") << id;
            EXPECT_EQ(by_id.at(id)["version"], "1.0") << id;
            EXPECT_EQ(TempDir::read(mods / fmt::format("{}-1.0.qelmm", id)), plan.packages.at(id)) << id;
        }
        std::set<std::string> left = folder_names(mods);
        left.erase(".qelm-launcher.lock");
        EXPECT_EQ(left, (std::set<std::string>{".qelm-launcher.json", "app-1.0.qelmm", "keep-0.9.qelmm",
                                               "lib-a-1.0.qelmm", "lib-b-1.0.qelmm"}));
    }
}

// A plan under way in another process, stopped for good among its renames: the installed list and
// the profiles' mod count answer at once with the index as it is stored, whole, never the folder
// half changed; once that process is gone, the next listing settles the plan.
TEST(ModsProcesses, BesideAPlanUnderWayTheInstalledListAnswersAtOnceWithTheStoredIndex) {
    KilledPlanHome home;
    KilledPlan& plan = home.plan;
    ASSERT_NO_FATAL_FAILURE(plan.prepare());
    const json::Value before = plan.listed();
    ASSERT_EQ(before.size(), 2u);
    std::unique_ptr<Running> install;
    // app and lib-a 1.0 stand in the folder by then, neither in the index.
    ASSERT_NO_FATAL_FAILURE(plan.pause_at(2, install));

    // The plan holds the lock until it is killed: a listing that waited for it would end in the
    // conflict, never in this answer.
    EXPECT_EQ(plan.listed(), before);
    const ProcessResult listing = home.cli.run({"profiles_list"});
    ASSERT_EQ(listing.exit_code, 0) << listing.out << listing.err;
    EXPECT_EQ(lines(listing.out).back()["ok"][0]["mod_count"], 2);
    EXPECT_TRUE(fs::exists(plan.mods / ".qelm-launcher.plan.json")) << "a live plan was settled";

    install->kill();
    EXPECT_EQ(plan.listed(), before);
    EXPECT_EQ(snapshot(plan.mods), plan.before);
}

// The records as a listing answers them, but for when each was made.
json::Value made_at_any_time(json::Value listed) {
    for (auto& mod : listed) mod.erase("installed_at");
    return listed;
}

TEST(ModsProcesses, APlanKilledAtAnyStepIsUndoneWhenAnotherHandRewroteTheIndexMeanwhile) {
    for (std::size_t step = 0; step <= 4; ++step) {
        SCOPED_TRACE(fmt::format("killed at step {}", step));
        KilledPlanHome home;
        KilledPlan& plan = home.plan;
        ASSERT_NO_FATAL_FAILURE(plan.prepare());
        const json::Value listed_before = plan.listed();
        ASSERT_NO_FATAL_FAILURE(plan.kill_at(step));

        // The same records in other bytes, as an editor or another tool saves them.
        const fs::path index = plan.mods / ".qelm-launcher.json";
        const std::string saved = TempDir::read(index);
        const std::string rewritten = json::write(json::parse(saved).value());
        ASSERT_NE(rewritten, saved);
        std::ofstream(index, std::ios::trunc) << rewritten;

        // Whatever the plan had done is undone, and the index is the other hand's, brought in
        // step with the folder: once the plan had written it (step 4), the records of the plan's
        // packages go and lib-a 0.9 is taken up again as the local package it was.
        EXPECT_EQ(made_at_any_time(plan.listed()), made_at_any_time(listed_before));
        auto folder = snapshot(plan.mods);
        auto before = plan.before;
        folder.erase(".qelm-launcher.json");
        before.erase(".qelm-launcher.json");
        EXPECT_EQ(folder, before);
        if (step < 4) {  // the records before the plan, which the listing had no cause to change
            EXPECT_EQ(TempDir::read(index), rewritten);
        }
    }
}

TEST(ModsProcesses, WhileAnotherProcessHoldsTheModsLockTheListingsAnswerAndAModCommandGivesUpAfterTenSeconds) {
    using std::chrono::steady_clock;
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    fs::create_directories(mods);

    // This test's process holds the lock, as a slow import of another launcher would.
    int held = ::open((mods / ".qelm-launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto timed = [&](std::vector<std::string> command) {
        return std::async(std::launch::async, [&cli, command] {
            auto t0 = steady_clock::now();
            ProcessResult r = cli.run(command);
            return std::pair(r, steady_clock::now() - t0);
        });
    };
    const fs::path package = cli.dir.write("drop/cool.qelmm", mod_package("cool", "1.0"));
    auto listing = timed({"profiles_list"});
    auto installed = timed({"mods_installed", R"({"profile_id":"default"})"});
    auto command = timed({"mod_import", json::write(args({{"profile_id", "default"}, {"path", package.string()}}))});
    // A removal of a mod the folder does not hold is refused from a reading, before any lock.
    auto absent = timed({"mod_remove", R"({"profile_id":"default","id":"absent","force":false})"});
    // Guards against a hang only; the times taken below are what is asserted.
    const bool listed_in_time = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool installed_in_time = installed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool gave_up_in_time = command.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool refused_in_time = absent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(held);  // lets whatever still waits go
    EXPECT_TRUE(listed_in_time);
    EXPECT_TRUE(installed_in_time);
    EXPECT_TRUE(gave_up_in_time);
    EXPECT_TRUE(refused_in_time);

    // A reading that waited for the lock would take the lock's whole limit.
    auto [list, list_took] = listing.get();
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    EXPECT_EQ(lines(list.out).back()["ok"][0]["mod_count"], 0);
    EXPECT_LT(list_took, fsutil::lock_wait_limit);
    auto [mods_listed, _] = installed.get();
    ASSERT_EQ(mods_listed.exit_code, 0) << mods_listed.out << mods_listed.err;
    // Held here all along, the lock would have ended a wait in the conflict.
    EXPECT_EQ(lines(mods_listed.out).back()["ok"], json::Value::array());

    auto [refused, refused_took] = command.get();
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    expect_err(lines(refused.out).back(), "conflict", "Mods of this profile are being changed - try again in a moment");
    EXPECT_GE(refused_took, fsutil::lock_wait_limit - std::chrono::milliseconds(100));
    // Once, never twice: a lock taken again would wait its limit a second time.
    EXPECT_LT(refused_took, 2 * fsutil::lock_wait_limit);

    // The lock stays held until this command has answered, so one that waited for it would
    // have given up in the conflict: the refusal shows it came before any lock.
    auto [not_there, _took] = absent.get();
    expect_err(lines(not_there.out).back(), "not_found", "That mod is not installed");
}

// The names of the packages a listing answers.
std::set<std::string> listed_files(const std::vector<mods::InstalledMod>& listed) {
    std::set<std::string> out;
    for (const auto& m : listed) out.insert(m.file_name);
    return out;
}
std::set<std::string> listed_files(const json::Value& listed) {
    std::set<std::string> out;
    for (const auto& m : listed) out.insert(m["file_name"].get<std::string>());
    return out;
}

// Readings share the mods folder: many at once, in threads of this process and in other
// processes, each find the folder as it stands, a package renamed and one dropped in by hand
// included, and none takes another for a change. Beside a change of another process they
// answer at once with the index as it is stored.
TEST(ModsProcesses, ReadingsAtOnceInThreadsAndProcessesEachFindTheFolderAsItStands) {
    Cli cli;
    TestApp app{{{"HOME", cli.env["HOME"]}, {"XDG_DATA_HOME", cli.env["XDG_DATA_HOME"]}}};
    const auto st = app.start().value();
    const fs::path mods = st->paths.default_game_dir / "mods";
    // A mod command makes the folder's lock file and stores the index.
    const fs::path base = cli.dir.write("drop/base.qelmm", mod_package("base", "1.0"));
    ASSERT_EQ(cli.run({"mod_import", json::write(args({{"profile_id", "default"}, {"path", base.string()}}))}).exit_code,
              0);
    ASSERT_TRUE(fs::exists(mods / mods::lock_file_name));
    std::string renamed = "base-1.0.qelmm";
    ASSERT_TRUE(fs::exists(mods / renamed));

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::string next = fmt::format("renamed-{}.qelmm", round);
        fs::rename(mods / renamed, mods / next);
        renamed = next;
        const std::string dropped = fmt::format("hand-{}.qelmm", round);
        std::ofstream(mods / dropped) << mod_package(fmt::format("hand-{}", round), "1.0");
        std::set<std::string> want;
        for (const auto& name : folder_names(mods))
            if (name.ends_with(".qelmm")) want.insert(name);

        std::vector<std::future<ProcessResult>> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(std::async(std::launch::async, [&] {
                return cli.run({"mods_installed", R"({"profile_id":"default"})"});
            }));
        // Each thread lists and counts, all let go at once.
        struct Seen {
            std::vector<std::set<std::string>> listed;
            std::vector<std::size_t> counted;
        };
        std::atomic<int> ready{0};
        std::vector<std::future<Seen>> threads;
        for (int t = 0; t < 12; ++t)
            threads.push_back(std::async(std::launch::async, [&] {
                for (++ready; ready < 12;) std::this_thread::yield();
                Seen seen;
                for (int i = 0; i < 3; ++i) {
                    seen.listed.push_back(
                        listed_files(mods::list_installed(st->profiles, "default", mods::LockWait::never).value()));
                    seen.counted.push_back(mods::count_installed(st->profiles, "default").value());
                }
                return seen;
            }));
        for (auto& thread : threads) {
            const Seen seen = thread.get();
            for (const auto& listed : seen.listed) EXPECT_EQ(listed, want);
            for (std::size_t counted : seen.counted) EXPECT_EQ(counted, want.size());
        }
        for (auto& other : others) {
            const ProcessResult r = other.get();
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(listed_files(lines(r.out).back()["ok"]), want);
        }
    }

    // A change of another process holds the folder: every reading answers at once the index as
    // stored, the same for each, and stores nothing.
    const fs::path more = cli.dir.write("drop/more.qelmm", mod_package("more", "1.0"));
    cli.env["QELM_DEV"] = "1";  // where the gates are
    GatedRun change(cli, "QELM_CLI_TEST_GATE_MOD_COMMAND", "import",
                    {"mod_import", json::write(args({{"profile_id", "default"}, {"path", more.string()}}))});
    ASSERT_TRUE(change.reached());
    const std::string stored = TempDir::read(mods / mods::index_file_name);
    const json::Value index = json::parse(stored).value();
    const std::set<std::string> indexed = listed_files(index["mods"]);
    ASSERT_FALSE(indexed.empty());
    std::vector<std::future<std::set<std::string>>> beside;
    for (int t = 0; t < 8; ++t)
        beside.push_back(std::async(std::launch::async, [&] {
            return listed_files(mods::list_installed(st->profiles, "default", mods::LockWait::never).value());
        }));
    for (auto& reading : beside) {
        ASSERT_EQ(reading.wait_for(fsutil::lock_wait_limit / 2), std::future_status::ready) << "a reading waited";
        EXPECT_EQ(reading.get(), indexed);
    }
    EXPECT_EQ(TempDir::read(mods / mods::index_file_name), stored);
    EXPECT_EQ(change.result().exit_code, 0);
}

// An install or an update whose profile another process deletes, game folder and all, while its
// package downloads: answered as every mod command answers a profile gone, and nothing of the
// profile made again.
TEST(ModsProcesses, AProfileDeletedByAnotherProcessWhileItsPackageDownloadsIsAnsweredAsGone) {
    for (const char* command : {"mod_install", "mod_update"}) {
        SCOPED_TRACE(command);
        Catalogue catalogue;
        catalogue.publish("app", json::Value::object(), false);
        // Served once the test lets it go.
        HeldPackage package(catalogue.service, "/files/app-1.0.qelmm", [&](httplib::Response& res) {
            res.set_content(catalogue.packages.at("app"), "application/octet-stream");
        });
        Cli& cli = catalogue.cli;
        const ProcessResult made = cli.run({"profile_create", R"({"input":{"name":"P"}})"});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        const std::string id = lines(made.out).back()["ok"]["id"];
        const fs::path game_folder = cli.app_dir() / "instances" / id;

        auto install = std::async(std::launch::async, [&] {
            return cli.run({command, json::write(args({{"profile_id", id}, {"slug", "app"}}))});
        });
        const bool downloading = package.asked();
        const ProcessResult deleted =
            cli.run({"profile_delete", json::write(args({{"id", id}, {"delete_files", true}}))});
        package.release();
        ASSERT_TRUE(downloading);
        ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
        const ProcessResult r = install.get();
        ASSERT_FALSE(lines(r.out).empty()) << r.err;
        expect_err(lines(r.out).back(), "not_found", "That profile no longer exists");
        EXPECT_FALSE(fs::exists(fs::symlink_status(game_folder))) << "made again";
    }
}

// A plan that conflicts with the mods that stay is refused from its reading, before any lock and
// any download: no package is fetched and nothing in the mods folder changes, no part file made.
TEST(ModsProcesses, APlanThatConflictsWithAnInstalledModIsRefusedBeforeAnyPackageIsFetched) {
    Catalogue catalogue;
    Cli& cli = catalogue.cli;
    const fs::path mods = catalogue.mods_folder();
    ASSERT_FALSE(mods.empty());
    const std::string user_metadata = R"({"id":"user","version":"1.0","depends":{"lib":">=2"}})";
    const fs::path packages[] = {
        cli.dir.write("drop/victim.qelmm", mod_package("victim", "1.0")),
        cli.dir.write("drop/user.qelmm", mods::pack_package({{"qelm.mod.json", user_metadata}}).value()),
    };
    for (const fs::path& package : packages) {
        const ProcessResult r =
            cli.run({"mod_import", json::write(args({{"profile_id", "default"}, {"path", package.string()}}))});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    catalogue.publish("breaker", json::Value::object(), true, args({{"breaks", args({{"victim", "*"}})}}));
    catalogue.publish("lib", json::Value::object());

    const std::pair<const char*, const char*> refused[] = {
        {"breaker", "breaker 1.0 is incompatible with victim 1.0"},
        {"lib", "user requires lib >=2, but this would install 1.0"},
    };
    for (const auto& [slug, message] : refused) {
        SCOPED_TRACE(slug);
        const std::string before = tree_snapshot(mods);
        catalogue.service.clear_log();
        const ProcessResult r =
            cli.run({"mod_install", json::write(args({{"profile_id", "default"}, {"slug", slug}}))});
        ASSERT_FALSE(lines(r.out).empty()) << r.err;
        expect_err(lines(r.out).back(), "conflict", message);
        EXPECT_EQ(catalogue.service.count("GET", fmt::format("/files/{}-1.0.qelmm", slug)), 0u);
        EXPECT_EQ(tree_snapshot(mods), before);
    }
}

// A removal that read before a mod command took the folder's lock, and that command installs a mod
// needing the one to be removed: checked again once the removal holds the lock, it answers the
// conflict and the mod stays.
TEST(ModsProcesses, ARemovalThatReadBeforeAnotherCommandAddedADependentAnswersTheConflict) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    const fs::path base = cli.dir.write("drop/base.qelmm", mod_package("base", "1.0"));
    const fs::path user =
        cli.dir.write("drop/user.qelmm",
                      mods::pack_package({{"qelm.mod.json", R"({"id":"user","version":"1.0","depends":{"base":"*"}})"}})
                          .value());
    ASSERT_TRUE(ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", base.string()}}))).is_object());

    // The import of the dependent holds the lock, its index not yet read.
    const fs::path held = cli.dir / "held", go = cli.dir / "go";
    auto gated = cli.env;
    gated["QELM_CLI_TEST_GATE_MOD_COMMAND"] = held.string() + ":" + go.string();
    auto importing = std::async(std::launch::async, [&] {
        return run_process({cli.exe.string(), "mod_import",
                            json::write(args({{"profile_id", "default"}, {"path", user.string()}}))},
                           gated);
    });
    const bool holding = eventually([&] { return fs::exists(held); }, std::chrono::seconds(60));
    // Every reading of the index from here on is the removal's, until the import goes on.
    FolderWatch reads(mods, IN_CLOSE_NOWRITE);
    auto removing = std::async(std::launch::async, [&] {
        return cli.run({"mod_remove", R"({"profile_id":"default","id":"base","force":false})"});
    });
    const bool read = eventually(
        [&] {
            for (const auto& e : reads.seen())
                if (e.name == ".qelm-launcher.json") return true;
            return false;
        },
        std::chrono::seconds(60));
    std::ofstream(go).flush();
    ASSERT_TRUE(holding) << "the import never held the lock";
    ASSERT_TRUE(read) << "the removal never read the index";

    const ProcessResult imported = importing.get();
    EXPECT_EQ(imported.exit_code, 0) << imported.out << imported.err;
    const ProcessResult removal = removing.get();
    ASSERT_FALSE(lines(removal.out).empty()) << removal.err;
    expect_err(lines(removal.out).back(), "conflict", "base is required by user");
    EXPECT_TRUE(fs::exists(mods / "base-1.0.qelmm"));
    EXPECT_EQ(indexed_ids(mods), (std::set<std::string>{"base", "user"}));
}

}  // namespace
}  // namespace qelm::test
