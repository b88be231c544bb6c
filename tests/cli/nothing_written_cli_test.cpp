// Readings and refused changes through qelm-cli write nothing: every file of the home stays as it
// was, byte for byte, whatever lock file stands and whether its folders can be written or not.
// What a reading finds damaged or missing is answered as the launcher's fallback and left for the
// next change to keep aside.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli_secret_service/mock_cli.hpp"
#include "support/profile_fixtures.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// What the launcher keeps in a fresh home: the application folder (mock mode's profiles and game
// folders included), the data folder beside the executable, and the folders of the home.
std::string tree(const MockCli& cli) {
    return tree_snapshot(cli.dir / "xdg") + tree_snapshot(cli.exe.parent_path() / "QelmClient-data") +
           tree_snapshot(cli.home());
}

// A mock home in which changes have run, so every lock file stands.
struct Home {
    MockCli cli;
    fs::path mock = cli.app_dir() / "mock";
    fs::path mods = mock / "instances" / "default" / "mods";
    std::string other;

    Home() {
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path package = cli.dir.write("drop/keep.qelmm", mod_package("keep", "1.0"));
        other = ok(cli.one("profile_create", args({{"input", args({{"name", "Other"}})}})))["id"].get<std::string>();
        EXPECT_TRUE(
            ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", package.string()}}))).is_object());
        EXPECT_TRUE(ok(cli.one("settings_set", args({{"settings", args({{"language", "de"}})}}))).is_object());
    }
    void write(const fs::path& file, std::string_view text) const { std::ofstream(file, std::ios::trunc) << text; }
};

// How qelm-cli is run: as it is, or where nothing can be written.
struct Runner {
    const char* what;
    std::vector<std::string> wrapper;
    bool read_only = false;
};

std::vector<Runner> runners(const fs::path& app_dir) {
    // Root writes any folder unless it runs without the right to pass over a folder's permissions.
    std::vector<std::string> as_player;
    if (::geteuid() == 0) as_player = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    return {
        {"beside the lock files", {}},
        {"a folder it may not write", as_player, true},
        {"a read-only mount",
         {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
          R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@")", app_dir.string()},
         true},
    };
}

// Every folder below `root`, and `root` itself, made unwritable or writable again.
void set_writable(const fs::path& root, bool writable) {
    const auto perms = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const auto how = writable ? fs::perm_options::add : fs::perm_options::remove;
    fs::permissions(root, fs::perms::owner_write, how);
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink())
            fs::permissions(e.path(), writable ? fs::perms::owner_write : perms, how);
}

const std::vector<std::pair<std::string, json::Value>> readings = {
    {"profiles_list", json::Value::object()},
    {"settings_get", json::Value::object()},
    {"mods_installed", args({{"profile_id", "default"}})},
    {"mods_updates", args({{"profile_id", "default"}})},
    {"app_info", json::Value::object()},
    {"data_dir_info", json::Value::object()},
    {"mc_accounts", json::Value::object()},
    {"games_running", json::Value::object()},
    {"channel_info", args({{"channel", "stable"}, {"minecraft_version", nullptr}})},
};

// The issue's road: damaged documents beside lock files that stand (after any change), beside
// none, and a missing default profile in a folder nothing can be written to. Each reading answers
// (the fresh default, the defaults, the folder's packages) and leaves every file as it found it.
TEST(NothingWritten, AReadingWritesNothingWhateverLockFileStandsOrWhatItCanWrite) {
    const std::string damaged_default = R"({"id":"default","name":"Mine")";
    const std::string damaged_settings = R"({"language":"de")";
    const std::string damaged_index = R"({"mods": [)";
    for (const bool lock_files : {true, false}) {
        for (const bool missing_default : {false, true}) {
            Home home;
            const std::vector<Runner> ways = runners(home.cli.app_dir());
            for (const Runner& way : ways) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", way.what, lock_files ? "lock files standing" : "no lock file",
                                         missing_default ? "no default profile" : "damaged documents"));
                std::vector<std::string> probe = way.wrapper;
                probe.push_back("/bin/true");
                if (run_process(probe, home.cli.env).exit_code != 0) {
                    std::cout << "skipped: " << way.what << " cannot be made here\n";
                    continue;
                }
                if (missing_default) {
                    fs::remove(home.mock / "profiles" / "default.json");
                } else {
                    home.write(home.mock / "profiles" / "default.json", damaged_default);
                    home.write(home.cli.app_dir() / "settings.json", damaged_settings);
                    home.write(home.mods / ".qelm-launcher.json", damaged_index);
                }
                // Still "auto", as an older launcher wrote it: resolved in memory only.
                const fs::path other = home.mock / "profiles" / (home.other + ".json");
                json::Value stored = json::parse(TempDir::read(other)).value();
                stored["build_variant"] = "auto";
                home.write(other, json::write(stored));
                if (!lock_files) {
                    fs::remove(home.mock / ".qelm-profiles.lock");
                    fs::remove(home.mods / ".qelm-launcher.lock");
                }
                const std::string before = tree(home.cli);
                if (way.read_only) set_writable(home.cli.app_dir(), false);
                for (const auto& [command, arguments] : readings) {
                    SCOPED_TRACE(command);
                    std::vector<std::string> run = way.wrapper;
                    run.insert(run.end(), {home.cli.exe.string(), command, json::write(arguments)});
                    const ProcessResult r = run_process(run, home.cli.env);
                    ASSERT_FALSE(lines(r.out).empty()) << r.err;
                    const json::Value answer = lines(r.out).back();
                    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << r.err;
                    if (command == "profiles_list") {
                        const json::Value& listed = answer["ok"];
                        ASSERT_EQ(listed.size(), 2u) << listed.dump();
                        EXPECT_EQ(listed[0]["id"], "default");
                        EXPECT_EQ(listed[0]["name"], "Qelm Client");
                        EXPECT_EQ(listed[0]["mod_count"], 1);
                        EXPECT_EQ(listed[1]["build_variant"], "vanilla");
                    } else if (command == "mods_installed") {
                        ASSERT_EQ(answer["ok"].size(), 1u) << answer.dump();
                        EXPECT_EQ(answer["ok"][0]["id"], "keep");
                    } else if (command == "settings_get") {
                        EXPECT_EQ(answer["ok"]["language"], missing_default ? "de" : "system");
                    }
                }
                if (way.read_only) set_writable(home.cli.app_dir(), true);
                EXPECT_EQ(tree(home.cli), before);
            }
        }
    }
}

// A change refused on its premises checks them all before it takes or makes any lock: in a home
// where only the start has run, no lock file, folder or profile comes of it.
TEST(NothingWritten, ARefusedChangeWritesNothing) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path profiles = cli.app_dir() / "mock" / "profiles";
    // The default profile edited by hand, as the editor would never write it.
    auto edit_default = [&](const char* key, json::Value value) {
        json::Value d = ok(cli.one("profiles_list"))[0];
        for (const char* shown : {"resolved_game_dir", "mod_count"}) d.erase(shown);
        d[key] = std::move(value);
        fs::create_directories(profiles);
        std::ofstream(profiles / "default.json", std::ios::trunc) << json::write(d);
    };
    struct Row {
        const char* what;
        std::function<void()> arrange;
        const char* command;
        json::Value arguments;
        const char* kind;
    };
    const json::Value install = args({{"profile_id", "default"}, {"verify", false}});
    const Row rows[] = {
        {"an install of a Minecraft version \".\"", [&] { edit_default("minecraft_version", "."); }, "game_install",
         install, "invalid"},
        {"an install of an unknown channel", [&] { edit_default("channel", "nightly"); }, "game_install", install,
         "invalid"},
        {"a launch of an unknown channel", [&] { edit_default("channel", "nightly"); }, "game_launch",
         args({{"profile_id", "default"}}), "invalid"},
        {"an install of a profile that is not stored", [] {}, "game_install",
         args({{"profile_id", "a1b2c3d4e5f6"}, {"verify", false}}), "not_found"},
        {"an edit that does not validate", [] {}, "profile_update",
         args({{"id", "default"}, {"input", args({{"name", ""}})}}), "invalid"},
        {"a deletion of the default profile", [] {}, "profile_delete",
         args({{"id", "default"}, {"delete_files", true}}), "invalid"},
        {"a copy of a profile that is not stored", [] {}, "profile_duplicate", args({{"id", "a1b2c3d4e5f6"}}),
         "not_found"},
        {"a selection of a profile that is not stored", [] {}, "profile_select", args({{"id", "a1b2c3d4e5f6"}}),
         "not_found"},
        {"an import of what is no package", [] {}, "mod_import",
         args({{"profile_id", "default"}, {"path", "/nonexistent/x.zip"}}), "invalid"},
        {"a removal of a mod not installed", [] {}, "mod_remove",
         args({{"profile_id", "default"}, {"id", "absent"}, {"force", false}}), "not_found"},
        {"a move to a relative path", [] {}, "data_dir_move", args({{"path", "relative/folder"}}), "invalid"},
    };
    // What the start makes, made once, and an account, so a launch comes to its profile.
    ASSERT_TRUE(ok(cli.one("mc_add_account")).is_object());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(profiles);
        fs::remove(cli.exe.parent_path() / "QelmClient-data" / ".qelm-install.lock");
        row.arrange();
        const std::string before = tree(cli);
        const json::Value answer = cli.one(row.command, row.arguments);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_EQ(answer["err"]["kind"], row.kind) << answer.dump();
        EXPECT_EQ(tree(cli), before);
    }
}

}  // namespace
}  // namespace qelm::test
