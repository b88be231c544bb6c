// A running game and what it runs from, across processes: its game folder and the data folder
// are held for its whole life, whatever becomes of the launcher that started it, so no process
// deletes the one or moves the other under it; and a Play whose build is installed starts
// beside an install, while a move keeps every game from starting until it is done.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cli/live_script.hpp"
#include "cli_secret_service/install_home.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "support/eventually.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* install_gate = "QELM_CLI_TEST_GATE_INSTALL";

json::Value last_line(const ProcessResult& r) {
    auto out = lines(r.out);
    EXPECT_FALSE(out.empty()) << r.err;
    return out.empty() ? json::Value() : out.back();
}

json::Value run_one(Cli& cli, const std::string& name, const json::Value& arguments) {
    return last_line(cli.run({name, json::write(arguments)}));
}

// Sends a command to the script and waits for its answer.
json::Value ask(LiveScript& script, long id, const std::string& name, json::Value arguments = json::Value::object()) {
    script.send(args({{"cmd", name}, {"args", std::move(arguments)}, {"id", id}}));
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !script.answered(id) && std::chrono::steady_clock::now() < until;)
        script.read(20ms);
    EXPECT_TRUE(script.answered(id)) << name << " did not answer";
    return script.answered(id) ? script.answers().at(id) : json::Value();
}

// Waits until the script has printed a line that `match` takes.
bool printed(LiveScript& script, const std::function<bool(const json::Value&)>& match) {
    return eventually(
        [&] {
            script.read(20ms);
            for (const auto& l : script.printed())
                if (match(l)) return true;
            return false;
        },
        60s);
}

bool game_state(const json::Value& line, std::string_view state) {
    return line.contains("event") && line["event"] == "game://state" && line["payload"]["state"] == state;
}

// The processes that have a file of `folder` open.
std::vector<pid_t> holders_of(const fs::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec).parent_path() == folder) {
                out.push_back(std::stoi(name));
                break;
            }
        }
    }
    return out;
}

json::Value deletion(const std::string& id) { return args({{"id", id}, {"delete_files", true}}); }

// What another process answers while a game runs in `game_folder`: no deletion of the folder,
// no move of the data folder, and nothing changed.
void expect_held(Cli& cli, const std::string& id, const fs::path& game_folder) {
    expect_err(run_one(cli, "profile_delete", deletion(id)), "conflict", "Close the game before deleting this profile");
    EXPECT_TRUE(fs::is_directory(game_folder));
    const fs::path target = cli.dir / "moved-data";
    expect_err(run_one(cli, "data_dir_move", args({{"path", target.string()}})), "conflict",
               "Close the game before moving the data folder");
    EXPECT_FALSE(fs::exists(target));
}

TEST(GameLocks, ARealGameHoldsItsFoldersForItsWholeLifeWhateverBecomesOfItsLauncher) {
    InstallHome home({{"qelm", TempDir::read(QELM_FAKE_GAME), true}}, "held-uuid");
    Cli& cli = home.cli;
    ASSERT_TRUE(run_one(cli, "game_install", args({{"profile_id", "default"}, {"verify", false}})).contains("ok"));
    auto create = [&](const char* name) {
        return ok(run_one(cli, "profile_create", args({{"input", args({{"name", name}})}})))["id"].get<std::string>();
    };
    const std::string held_id = create("Held"), ended_id = create("Ended"), left_id = create("Left");
    const fs::path instances = cli.app_dir() / "instances";

    // Another process installs meanwhile, holding the install lock: the build is installed, so
    // the game starts all the same.
    GatedRun install(cli, install_gate, "install", {"game_install", R"({"profile_id":"default","verify":false})"});
    ASSERT_TRUE(install.reached());

    cli.env["FAKE_GAME_END"] = "sleep";
    LiveScript launcher(cli);
    cli.env.erase("FAKE_GAME_END");
    ASSERT_TRUE(ok(ask(launcher, 0, "game_launch", args({{"profile_id", held_id}}))).is_string());
    const json::Value running = ok(ask(launcher, 1, "games_running"));
    ASSERT_EQ(running.size(), 1u);
    const pid_t game = running[0]["pid"].get<pid_t>();
    EXPECT_TRUE(last_line(install.result()).contains("ok"));

    expect_held(cli, held_id, instances / held_id);
    // The launcher dies; the game lives on and still holds both.
    launcher.kill();
    ASSERT_EQ(::kill(game, 0), 0) << "the game ended with its launcher";
    expect_held(cli, held_id, instances / held_id);

    // Its end lets them go.
    ASSERT_EQ(::kill(game, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return run_one(cli, "profile_delete", deletion(held_id)).contains("ok"); }));
    EXPECT_FALSE(fs::exists(instances / held_id));

    // A game that ends by itself has let go by the time its end is told.
    LiveScript player(cli);
    ASSERT_TRUE(ok(ask(player, 0, "game_launch", args({{"profile_id", ended_id}}))).is_string());
    ASSERT_TRUE(printed(player, [](const json::Value& l) { return game_state(l, "exited"); }));
    EXPECT_TRUE(run_one(cli, "profile_delete", deletion(ended_id)).contains("ok"));
    EXPECT_FALSE(fs::exists(instances / ended_id));
    player.finish();

    // What a game leaves running at its end (a world's server, say) holds its folders on, though
    // the launcher that started it lets go of its own copies.
    cli.env["FAKE_GAME_END"] = "orphan";
    cli.env["FAKE_GAME_ORPHAN_SECS"] = "600";
    LiveScript leaver(cli);
    cli.env.erase("FAKE_GAME_END");
    ASSERT_TRUE(ok(ask(leaver, 0, "game_launch", args({{"profile_id", left_id}}))).is_string());
    ASSERT_TRUE(printed(leaver, [](const json::Value& l) { return game_state(l, "exited"); }));
    expect_held(cli, left_id, instances / left_id);
    const auto left_running = holders_of(cli.app_dir() / "running");
    ASSERT_FALSE(left_running.empty());
    for (pid_t pid : left_running) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return run_one(cli, "profile_delete", deletion(left_id)).contains("ok"); }));
    EXPECT_FALSE(fs::exists(instances / left_id));
}

TEST(GameLocks, APlayWithItsBuildInstalledStartsBesideAnInstallAndNoGameStartsDuringAMove) {
    MockCli cli;
    auto setup = cli.script({{"mc_add_account", {}},
                             {"profile_create", args({{"input", args({{"name", "First"}})}})},
                             {"profile_create", args({{"input", args({{"name", "Second"}})}})},
                             {"profile_create", args({{"input", args({{"name", "Beta"}, {"channel", "beta"}})}})},
                             {"game_install", args({{"profile_id", "default"}, {"verify", false}})}});
    for (const auto& line : setup) ASSERT_TRUE(line.contains("ok")) << line.dump();
    const std::string first = ok(setup[1])["id"], second = ok(setup[2])["id"], beta = ok(setup[3])["id"];
    const fs::path instances = cli.app_dir() / "mock" / "instances";

    // The first Play holds the install lock while its launch asks whether its build is current.
    GatedRun first_play(cli, install_gate, "first", {"game_launch", json::write(args({{"profile_id", first}}))});
    ASSERT_TRUE(first_play.reached());
    // A launch under way holds the data folder as its game will: no move starts.
    const fs::path target = cli.dir / "moved-data";
    expect_err(run_one(cli, "data_dir_move", args({{"path", target.string()}})), "conflict",
               "Close the game before moving the data folder");
    // The second, its build installed, starts beside it; one whose build must be fetched waits its turn.
    LiveScript player(cli);
    const json::Value started = ok(ask(player, 0, "game_launch", args({{"profile_id", second}})));
    ASSERT_TRUE(started.is_string());
    expect_err(run_one(cli, "game_launch", args({{"profile_id", beta}})), "conflict",
               "Another download is already running");
    EXPECT_TRUE(last_line(first_play.result()).contains("ok"));

    // The development-mode game holds its folders in its process until its end.
    expect_held(cli, second, instances / second);
    ask(player, 1, "game_kill", args({{"instance_id", started}}));
    ASSERT_TRUE(printed(player, [](const json::Value& l) { return game_state(l, "killed"); }));
    EXPECT_TRUE(run_one(cli, "profile_delete", deletion(second)).contains("ok"));
    player.finish();

    // A move waiting for an install holds the data folder: no game starts from it, installed
    // build or not, and no second move begins.
    GatedRun install(cli, install_gate, "install", {"game_install", R"({"profile_id":"default","verify":false})"});
    ASSERT_TRUE(install.reached());
    LiveScript mover(cli);
    EXPECT_TRUE(ok(ask(mover, 0, "data_dir_move", args({{"path", target.string()}}))).is_null());
    expect_err(run_one(cli, "game_launch", args({{"profile_id", first}})), "conflict",
               "Another download is already running");
    expect_err(run_one(cli, "data_dir_move", args({{"path", (cli.dir / "elsewhere").string()}})), "conflict",
               "The data folder is already being moved");
    EXPECT_TRUE(last_line(install.result()).contains("ok"));
    ASSERT_TRUE(printed(mover, [](const json::Value& l) { return l.contains("window") && l["window"] == "restart"; }));
    mover.finish();
    EXPECT_TRUE(fs::exists(target / "installed.json"));
}

}  // namespace
}  // namespace qelm::test
