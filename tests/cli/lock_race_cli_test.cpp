// Launcher processes that meet one thing planted at a lock's name, one of them slowed in the
// move that keeps the thing aside: no process ever moves aside a lock file another has made,
// so the lock is never split and no change that answered ok is lost. A holder whose lock file
// was replaced fails its change instead of making it unguarded, and a listing never waits.
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>

#include "cli/killed_plan.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/eventually.hpp"
#include "support/held_lock.hpp"
#include "support/interpose.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int trials = 20;

// What was kept aside beside `lock`: a thing that is no regular file (the plant) may go, the
// lock file itself never.
void expect_only_the_plant_kept_aside(const fs::path& lock) {
    int kept = 0;
    for (const auto& name : folder_names(lock.parent_path())) {
        if (!name.starts_with(lock.filename().string() + ".bad-")) continue;
        ++kept;
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(lock.parent_path() / name)))
            << name << ": a lock file was moved aside, so two processes held the lock";
    }
    EXPECT_EQ(kept, 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

// A folder at the lock's name in place of the lock file, and nothing kept aside from before.
void plant_folder(const fs::path& lock) {
    fs::create_directories(lock.parent_path());
    for (const auto& name : folder_names(lock.parent_path()))
        if (name.starts_with(lock.filename().string() + ".bad-")) fs::remove_all(lock.parent_path() / name);
    fs::remove(lock);
    fs::create_directories(lock);
}

// A process of `cli`, run on its own thread.
std::future<ProcessResult> start(const Cli& cli, std::vector<std::string> args,
                                 std::map<std::string, std::string> env) {
    args.insert(args.begin(), cli.exe.string());
    return std::async(std::launch::async,
                      [args = std::move(args), env = std::move(env)] { return run_process(args, env); });
}

// The first process: slowed by a second in each move aside, which it begins (and says so in
// `note`) before the others start.
std::future<ProcessResult> start_slowed(const Cli& cli, std::vector<std::string> args, const fs::path& note) {
    auto env = cli.env;
    preload_interposer(env);
    env["QELM_TEST_SLOW_MOVE_ASIDE_MS"] = "1000";
    env["QELM_TEST_SLOW_MOVE_ASIDE_NOTE"] = note.string();
    auto run = start(cli, std::move(args), std::move(env));
    EXPECT_TRUE(eventually([&] { return fs::exists(note); }, 60s)) << "the slowed process never moved anything";
    return run;
}

// The command's answer line; events (a game's output among them) may come after it.
json::Value answer(std::future<ProcessResult>& run) {
    ProcessResult r = run.get();
    for (const auto& line : lines(r.out))
        if (line.contains("ok") || line.contains("err")) return line;
    ADD_FAILURE() << "no answer: " << r.out << r.err;
    return json::Value();
}

// A mock home with a Minecraft account, one profile per trial and the build in place.
struct ProfilesHome {
    MockCli cli;
    std::vector<std::string> ids;

    ProfilesHome() {
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        std::vector<std::pair<std::string, json::Value>> setup{{"mc_add_account", {}}};
        for (int i = 0; i < trials; ++i)
            setup.push_back({"profile_create", args({{"input", args({{"name", fmt::format("profile {}", i)}})}})});
        const auto made = cli.script(setup);
        for (int i = 1; i <= trials; ++i) ids.push_back(ok(made[i])["id"]);
        EXPECT_TRUE(ok(cli.one("game_install", args({{"profile_id", ids[0]}, {"verify", false}}))).is_object());
    }
    fs::path lock() const { return cli.app_dir() / "mock" / ".qelm-profiles.lock"; }
    json::Value stored(const std::string& id) const {
        return json::parse(TempDir::read(cli.app_dir() / "mock" / "profiles" / (id + ".json"))).value();
    }
    std::vector<std::string> launch(const std::string& id) const {
        return {"game_launch", json::write(args({{"profile_id", id}}))};
    }
};

TEST(LockRace, EightProcessesMeetingAFolderAtTheProfilesLockLoseNoChange) {
    ProfilesHome home;
    MockCli& cli = home.cli;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const std::string& id = home.ids[trial];
        plant_folder(home.lock());

        // A launch looks at the folder and is slowed in its move; meanwhile an edit holds the
        // profiles from its read to its write, and six more launches of the same profile come.
        auto slowed = start_slowed(cli, home.launch(id), cli.dir / fmt::format("slowed-{}", trial));
        auto holding = cli.env;
        holding["QELM_CLI_TEST_HOLD_PROFILE_CHANGE"] = "1500:" + (cli.dir / fmt::format("held-{}", trial)).string();
        const std::string name = fmt::format("edit {}", trial);
        auto edit =
            start(cli, {"profile_update", json::write(args({{"id", id}, {"input", args({{"name", name}})}}))}, holding);
        std::vector<std::future<ProcessResult>> launches;
        for (int i = 0; i < 6; ++i) launches.push_back(start(cli, home.launch(id), cli.env));

        const json::Value edited = answer(edit);
        bool launched = ok(answer(slowed)).is_string();
        for (auto& l : launches) launched |= answer(l).contains("ok");
        EXPECT_TRUE(edited.contains("ok")) << edited.dump();
        EXPECT_TRUE(launched);

        const json::Value file = home.stored(id);
        if (edited.contains("ok")) {
            EXPECT_EQ(file["name"], name) << "the edit was lost";
        }
        if (launched) {
            EXPECT_FALSE(file["last_played"].is_null()) << "the launch's time was lost";
        }
        expect_only_the_plant_kept_aside(home.lock());
    }
}

TEST(LockRace, EightProcessesMeetingAFolderAtAModsFolderLockLoseNoChange) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    const fs::path lock = mods / ".qelm-launcher.lock";
    std::vector<fs::path> drops;
    for (int i = 0; i < 6; ++i)
        drops.push_back(cli.dir.write(fmt::format("drop/m{}.qelmm", i), mod_package(fmt::format("pkg-{}", i), "1.0")));
    auto install = [](const char* slug) {
        return std::vector<std::string>{"mod_install", json::write(args({{"profile_id", "default"}, {"slug", slug}}))};
    };

    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        if (fs::exists(mods)) fs::remove_all(mods);
        plant_folder(lock);

        // A catalogue install is slowed in its move; another one holds its plan between its
        // journal and its renames; six imports come meanwhile.
        auto slowed = start_slowed(cli, install("chunk-borders"), cli.dir / fmt::format("slowed-{}", trial));
        auto holding = cli.env;
        holding["QELM_CLI_TEST_HOLD_MOD_PLAN"] = "1500:" + (cli.dir / fmt::format("held-{}", trial)).string();
        auto held = start(cli, install("fps-display"), holding);
        std::vector<std::future<ProcessResult>> imports;
        for (const auto& drop : drops)
            imports.push_back(
                start(cli, {"mod_import", json::write(args({{"profile_id", "default"}, {"path", drop.string()}}))},
                      cli.env));

        std::map<std::string, std::string> answered_ok;  // id: the source it must be listed with
        if (answer(slowed).contains("ok")) answered_ok["chunk-borders"] = "catalog";
        if (answer(held).contains("ok")) answered_ok["fps-display"] = "catalog";
        for (int i = 0; i < 6; ++i)
            if (answer(imports[i]).contains("ok")) answered_ok[fmt::format("pkg-{}", i)] = "local";
        EXPECT_EQ(answered_ok.size(), 8u);

        std::map<std::string, std::string> listed;
        const json::Value listing = cli.one("mods_installed", args({{"profile_id", "default"}}));
        for (const auto& m : ok(listing)) listed[m["id"].get<std::string>()] = m["source"].get<std::string>();
        for (const auto& [id, source] : answered_ok) EXPECT_EQ(listed[id], source) << id << " was lost";
        expect_only_the_plant_kept_aside(lock);
    }
}

// The mock data folder beside the copy of qelm-cli.
fs::path data_root(const Cli& cli) { return cli.exe.parent_path() / "QelmClient-data"; }

TEST(LockRace, EightProcessesMeetingAFolderAtTheInstallLockInstallOnce) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(ok(cli.one("mc_add_account")).is_object());
    const fs::path lock = data_root(cli) / ".qelm-install.lock";
    const std::vector<std::string> install{"game_install", R"({"profile_id":"default","verify":false})"};

    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        plant_folder(lock);
        // Each install that holds the lock says so and waits until every other has answered.
        const fs::path go = cli.dir / fmt::format("go-{}", trial);
        std::vector<fs::path> held;
        auto gated = [&](std::map<std::string, std::string> env) {
            held.push_back(cli.dir / fmt::format("held-{}-{}", trial, held.size()));
            env["QELM_CLI_TEST_GATE_INSTALL"] = held.back().string() + ":" + go.string();
            return env;
        };
        std::vector<std::future<ProcessResult>> runs;
        {
            auto env = cli.env;
            preload_interposer(env);
            env["QELM_TEST_SLOW_MOVE_ASIDE_MS"] = "1000";
            const fs::path note = cli.dir / fmt::format("slowed-{}", trial);
            env["QELM_TEST_SLOW_MOVE_ASIDE_NOTE"] = note.string();
            runs.push_back(start(cli, install, gated(env)));
            ASSERT_TRUE(eventually([&] { return fs::exists(note); }, 60s)) << "the slowed process never moved anything";
        }
        for (int i = 1; i < 8; ++i) runs.push_back(start(cli, install, gated(cli.env)));

        auto settled = [&] {
            int n = 0;
            for (std::size_t i = 0; i < runs.size(); ++i)
                n += fs::exists(held[i]) || runs[i].wait_for(0s) == std::future_status::ready;
            return n == 8;
        };
        EXPECT_TRUE(eventually(settled, 120s));
        std::ofstream(go).flush();

        int installed = 0;
        for (auto& run : runs) {
            const json::Value a = answer(run);
            if (a.contains("ok")) ++installed;
            else expect_err(a, "conflict", "Another download is already running");
        }
        EXPECT_EQ(installed, 1) << "installs that ran at once";
        expect_only_the_plant_kept_aside(lock);
    }
}

// A link renamed over the lock file while a change holds it: another process takes the lock
// anew and makes its change; the holder's change then fails, naming the lock file, and nothing
// that answered ok is lost.
TEST(LockRace, AHolderWhoseLockFileWasReplacedFailsItsChangeAndLosesNothing) {
    ProfilesHome home;
    MockCli& cli = home.cli;
    const std::string& id = home.ids[0];
    auto replace_lock = [&](const fs::path& lock) {
        const fs::path link = lock.parent_path() / "planted";
        fs::create_symlink(cli.dir / "nowhere", link);
        fs::rename(link, lock);
    };

    {
        SCOPED_TRACE("profiles");
        const fs::path held = cli.dir / "edit-held";
        auto holding = cli.env;
        holding["QELM_CLI_TEST_HOLD_PROFILE_CHANGE"] = "3000:" + held.string();
        auto edit = start(cli, {"profile_update", json::write(args({{"id", id}, {"input", args({{"name", "late"}})}}))},
                          holding);
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s));
        replace_lock(home.lock());
        auto launch = start(cli, home.launch(id), cli.env);
        const json::Value launched = answer(launch);
        const json::Value edited = answer(edit);

        EXPECT_TRUE(launched.contains("ok")) << launched.dump();
        ASSERT_TRUE(edited.contains("err")) << edited.dump();
        EXPECT_EQ(edited["err"]["kind"], "io");
        EXPECT_NE(edited["err"]["message"].get<std::string>().find(home.lock().string()), std::string::npos)
            << edited.dump();
        const json::Value file = home.stored(id);
        EXPECT_FALSE(file["last_played"].is_null()) << "the launch's time was lost";
        EXPECT_EQ(file["name"], "profile 0");
    }
    {
        SCOPED_TRACE("installs");
        const fs::path lock = data_root(cli) / ".qelm-install.lock";
        const fs::path held = cli.dir / "install-held", go = cli.dir / "install-go";
        auto gated = cli.env;
        gated["QELM_CLI_TEST_GATE_INSTALL"] = held.string() + ":" + go.string();
        const std::vector<std::string> install{"game_install", R"({"profile_id":"default","verify":false})"};
        auto first = start(cli, install, gated);
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 60s));
        fs::remove(data_root(cli) / "installed.json");
        replace_lock(lock);
        auto second = start(cli, install, cli.env);
        const json::Value installed = answer(second);
        std::ofstream(go).flush();
        const json::Value refused = answer(first);

        EXPECT_TRUE(installed.contains("ok")) << installed.dump();
        ASSERT_TRUE(refused.contains("err")) << refused.dump();
        EXPECT_EQ(refused["err"]["kind"], "io");
        EXPECT_NE(refused["err"]["message"].get<std::string>().find(lock.string()), std::string::npos)
            << refused.dump();
        EXPECT_TRUE(fs::exists(data_root(cli) / "installed.json")) << "the install that answered ok was lost";
    }
}

// With no default profile stored while another process holds the profiles, a listing and the
// default profile's mods answer at once, as the lock is held throughout and a wait would end in
// a conflict, and store nothing; the next change of the profiles stores it, whichever profile
// it changes.
TEST(LockRace, WhileAnotherProcessHoldsTheProfilesAListingOfAMissingDefaultAnswers) {
    const std::pair<const char*, json::Value> changes[] = {
        {"profile_update", args({{"id", "default"}, {"input", args({{"name", "mine"}})}})},
        {"profile_create", args({{"input", args({{"name", "another"}})}})},
    };
    for (const auto& [change, change_args] : changes) {
        SCOPED_TRACE(change);
        MockCli cli;
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path profiles = cli.app_dir() / "mock" / "profiles";
        std::optional<HeldLock> other(std::in_place, cli.app_dir() / "mock" / ".qelm-profiles.lock");
        for (const auto& [command, arguments] :
             std::vector<std::pair<std::string, std::string>>{{"profiles_list", "{}"},
                                                              {"mods_installed", R"({"profile_id":"default"})"}}) {
            SCOPED_TRACE(command);
            const ProcessResult r = cli.run({command, arguments});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        EXPECT_FALSE(fs::exists(profiles / "default.json")) << "stored under another's lock";
        other.reset();
        EXPECT_TRUE(ok(cli.one(change, change_args)).is_object());
        ASSERT_TRUE(fs::exists(profiles / "default.json")) << "not stored by the change";
        const json::Value stored = json::parse(TempDir::read(profiles / "default.json")).value();
        EXPECT_EQ(stored["name"], std::string_view(change) == "profile_update" ? "mine" : "Qelm Client");
    }
}

}  // namespace
}  // namespace qelm::test
