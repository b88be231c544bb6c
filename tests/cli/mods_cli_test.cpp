// The mod commands in development mode through qelm-cli: the mock catalogue, installing
// with a dependency, updates, removal and a tampered package.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cli_secret_service/mock_cli.hpp"
#include "platform/crypto.hpp"
#include "platform/zip.hpp"
#include "support/profile_fixtures.hpp"
#include "support/sanitized.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

json::Value record(const json::Value& line, std::size_t i) { return ok(line)["installed"].at(i); }

TEST(ModsCli, TheMockCatalogueRoadFromSearchToRemoval) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    auto tampered = [&] {
        std::string manifest = mod_metadata("tamper", "1.0");
        zip::Writer w;
        w.add("qelm.mod.json", manifest);
        w.add("main.lua", "print('changed')\n");
        w.add("META-INF/qelm.sha256",
              fmt::format("{}  main.lua\n{}  qelm.mod.json\n", crypto::sha256_hex("print('hello')\n"),
                          crypto::sha256_hex(manifest)));
        return cli.dir.write("drop/tamper.qelmm", w.finish().value());
    }();
    const json::Value in_default = args({{"profile_id", "default"}, {"slug", "zoom"}});
    auto out = cli.script({
        {"mods_search", args({{"query", json::Value::object()}})},
        {"mod_versions", args({{"slug", "zoom"}})},
        {"mod_install", in_default},
        {"mod_remove", args({{"profile_id", "default"}, {"id", "qelm-lib"}, {"force", false}})},
        {"mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}, {"version", "2.0.3"}})},
        {"mods_updates", args({{"profile_id", "default"}})},
        {"mod_update", in_default},
        {"mods_installed", args({{"profile_id", "default"}})},
        {"mod_remove", args({{"profile_id", "default"}, {"id", "zoom"}, {"force", false}})},
        {"mod_install", args({{"profile_id", "default"}, {"slug", "foo"}})},
        {"mod_import", args({{"profile_id", "default"}, {"path", tampered.string()}})},
        {"mod_detail", args({{"slug", "zoom-2"}})},
    });

    const json::Value& page = ok(out[0]);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["per_page"], 1);
    EXPECT_EQ(page["total"], 60);
    EXPECT_EQ(page["items"][0]["slug"], "qelm-lib");

    const json::Value& versions = ok(out[1]);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["version"], "2.1.0");
    EXPECT_EQ(versions[1]["version"], "2.0.3");
    EXPECT_EQ(versions[0]["file_url"], "mock://mods/zoom/2.1.0");
    EXPECT_EQ(versions[0]["file_name"], "zoom-2.1.0.qelmm");
    EXPECT_EQ(versions[0]["game_versions"], json::parse(R"(["26.3"])").value());

    ASSERT_EQ(ok(out[2])["installed"].size(), 2u);
    EXPECT_EQ(record(out[2], 0)["id"], "qelm-lib");
    EXPECT_EQ(record(out[2], 0)["version"], "1.3.0");
    EXPECT_EQ(record(out[2], 0)["dependency"], true);
    EXPECT_EQ(record(out[2], 0)["slug"], "qelm-lib");
    EXPECT_EQ(record(out[2], 1)["id"], "zoom");
    EXPECT_EQ(record(out[2], 1)["version"], "2.1.0");
    EXPECT_EQ(record(out[2], 1)["dependency"], false);

    expect_err(out[3], "conflict", "qelm-lib is required by zoom");
    EXPECT_EQ(record(out[4], 0)["version"], "2.0.3");
    EXPECT_EQ(json::write(ok(out[5])),
              R"([{"id":"zoom","slug":"zoom","name":"zoom","current":"2.0.3","latest":"2.1.0"}])");
    ASSERT_EQ(ok(out[6])["installed"].size(), 1u);
    EXPECT_EQ(record(out[6], 0)["version"], "2.1.0");
    EXPECT_EQ(ok(out[7]).size(), 2u);
    EXPECT_EQ(json::write(ok(out[8])), R"(["zoom","qelm-lib"])");
    expect_err(out[9], "not_found", "Requires `foo` *, which is not in the Qelm mod catalogue");
    expect_err(out[10], "integrity",
               "Integrity check failed: entry `main.lua` does not match its SHA-256 - the package was modified after "
               "it was packed");
    EXPECT_EQ(ok(out[11])["slug"], "zoom");
    EXPECT_TRUE(ok(out[11])["description_markdown"].get<std::string>().starts_with("# Zoom"));

    // One announcement per change that succeeded, naming the profile.
    std::size_t changed = 0;
    for (const auto& l : lines(cli.last_out))
        if (l.contains("event")) {
            EXPECT_EQ(l["event"], "mods://changed");
            EXPECT_EQ(l["payload"], "default");
            ++changed;
        }
    EXPECT_EQ(changed, 4u);
    fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    EXPECT_TRUE(fs::exists(mods / ".qelm-launcher.json"));
    EXPECT_EQ(json::parse(TempDir::read(mods / ".qelm-launcher.json")).value()["mods"].size(), 0u);
    EXPECT_FALSE(fs::exists(mods / "zoom-2.1.0.qelmm"));
}

TEST(ModsCli, AnInstallLeavesItsFilesAndIndex) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    auto out = cli.script({{"mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}})}});
    ASSERT_EQ(ok(out[0])["installed"].size(), 2u);
    fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    for (const char* f : {"qelm-lib-1.3.0.qelmm", "zoom-2.1.0.qelmm", ".qelm-launcher.json"})
        EXPECT_TRUE(fs::is_regular_file(mods / f)) << f;
    EXPECT_NE(cli.last_out.find(R"({"event":"mods://changed","payload":"default"})"), std::string::npos)
        << cli.last_out;
}

// A mod change that is refused writes nothing: not the default profile where none is stored, nor
// a game or mods folder where none stands, nor the mods folder's lock file.
TEST(ModsCli, ARefusedModChangeWritesNothing) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path profiles = cli.app_dir() / "mock" / "profiles";
    const fs::path game = cli.app_dir() / "mock" / "instances" / "default";
    ASSERT_TRUE(ok(cli.one("profile_create", args({{"input", args({{"name", "Another"}})}}))).is_object());
    const std::tuple<const char*, json::Value, const char*> refused[] = {
        {"mod_remove", args({{"profile_id", "default"}, {"id", "absent"}, {"force", false}}), "not_found"},
        {"mod_install", args({{"profile_id", "default"}, {"slug", "no-such-mod"}}), "not_found"},
        {"mod_update", args({{"profile_id", "default"}, {"slug", "no-such-mod"}}), "not_found"},
    };
    for (const bool with_folder : {false, true}) {
        SCOPED_TRACE(with_folder ? "beside a mods folder" : "with no game folder");
        if (with_folder)
            cli.dir.write(fs::relative(game / "mods" / "keep.qelmm", cli.dir.path()).string(),
                          mod_package("keep", "1.0"));
        for (const auto& [command, arguments, kind] : refused) {
            SCOPED_TRACE(command);
            fs::remove(profiles / "default.json");
            const json::Value answer = cli.one(command, arguments);
            ASSERT_TRUE(answer.contains("err")) << answer.dump();
            EXPECT_EQ(answer["err"]["kind"], kind) << answer.dump();
            EXPECT_FALSE(fs::exists(profiles / "default.json")) << "stored the default profile";
            EXPECT_EQ(fs::exists(game), with_folder) << "made the game folder";
            EXPECT_FALSE(fs::exists(fs::symlink_status(game / "mods" / ".qelm-launcher.lock")))
                << "made the mods folder's lock file";
        }
    }
}

// A mod index that does not read is rebuilt from the folder by the next change, and kept aside
// for the player first, never written over; so is a folder standing at its name, which no index
// could ever replace.
TEST(ModsCli, ADamagedModIndexIsKeptAsideByTheNextChange) {
    const std::string damaged = R"({"mods": [{"id": "keep", "name": "Mine", "version": "1.0")";
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder at the index's name" : "a damaged index");
        MockCli cli;
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
        const fs::path index = fs::relative(mods / ".qelm-launcher.json", cli.dir.path());
        cli.dir.write(fs::relative(mods / "keep-1.0.qelmm", cli.dir.path()).string(), mod_package("keep", "1.0"));
        cli.dir.write(folder ? (index / "notes.txt").string() : index.string(), damaged);
        const fs::path package = cli.dir.write("drop/new.qelmm", mod_package("new", "1.0"));

        ASSERT_TRUE(
            ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", package.string()}}))).is_object());
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(mods))
            if (e.path().filename().native().starts_with(".qelm-launcher.json.bad-"))
                kept.push_back(TempDir::read(folder ? e.path() / "notes.txt" : e.path()));
        EXPECT_EQ(kept, std::vector<std::string>{damaged});
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mods / ".qelm-launcher.json")));
        std::set<std::string> ids;
        for (const auto& m : ok(cli.one("mods_installed", args({{"profile_id", "default"}}))))
            ids.insert(m["id"].get<std::string>());
        EXPECT_EQ(ids, (std::set<std::string>{"keep", "new"}));
    }
}

// Every mod command sweeps the part files of a run killed while it wrote a package, and only
// those: what a player or a browser still downloading named alike survives each of them.
TEST(ModsCli, EveryModCommandSweepsOnlyTheLaunchersOwnPartFiles) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = fs::relative(cli.app_dir() / "mock" / "instances" / "default" / "mods", cli.dir.path());
    const fs::path package = cli.dir.write("drop/cool.qelmm", mod_package("cool", "1.0"));
    const std::string players[] = {"cool-1.0.qelmm.part", "zoom-2.1.0.qelmm.part", "zoom.qelmm.1A2B3C4D5E6F.part",
                                   "zoom.qelmm1a2b3c4d5e6f.part"};
    const std::pair<const char*, json::Value> commands[] = {
        {"mods_installed", args({{"profile_id", "default"}})},
        {"mod_import", args({{"profile_id", "default"}, {"path", package.string()}})},
        {"mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}})},
        {"mod_remove", args({{"profile_id", "default"}, {"id", "zoom"}, {"force", false}})},
    };
    for (const auto& [command, arguments] : commands) {
        SCOPED_TRACE(command);
        const fs::path abandoned = cli.dir.write((mods / "zoom-2.1.0.qelmm.0a1b2c3d4e5f.part").string(), "half");
        for (const auto& name : players) cli.dir.write((mods / name).string(), "the player's");
        const json::Value answer = cli.one(command, arguments);
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_FALSE(fs::exists(abandoned));
        for (const auto& name : players) EXPECT_EQ(TempDir::read(cli.dir / (mods / name).string()), "the player's");
    }
}

// The records of the default profile's mod index as stored, by file name.
std::map<std::string, json::Value> stored_records(const fs::path& mods) {
    std::map<std::string, json::Value> out;
    const json::Value index = json::parse(TempDir::read(mods / ".qelm-launcher.json")).value();
    for (const auto& m : index["mods"]) out[m["file_name"].get<std::string>()] = m;
    return out;
}

// Every mod command stores the index in step with the folder along with its own change: a package
// the player put there by hand is recorded by what it holds, and a record whose file the player
// deleted is dropped, so no later listing reads the package again.
TEST(ModsCli, EveryModCommandStoresThePackagesThePlayerPutInTheFolder) {
    struct Row {
        const char* command;
        json::Value arguments;
    };
    MockCli setup;
    const fs::path dropped = setup.dir.write("drop/cool.qelmm", mod_package("cool", "1.0"));
    const Row rows[] = {
        {"mod_import", args({{"profile_id", "default"}, {"path", dropped.string()}})},
        {"mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}, {"version", "2.0.3"}})},
        {"mod_update", args({{"profile_id", "default"}, {"slug", "zoom"}})},
        {"mod_remove", args({{"profile_id", "default"}, {"id", "zoom"}, {"force", false}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        MockCli cli;
        cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
        const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
        ASSERT_EQ(ok(cli.one("mod_install",
                             args({{"profile_id", "default"}, {"slug", "zoom"}, {"version", "2.0.3"}})))["installed"]
                      .size(),
                  2u);
        ASSERT_EQ(stored_records(mods).size(), 2u);
        const std::string by_hand = mod_package("by-hand", "1.0", "By Hand");
        cli.dir.write(fs::relative(mods / "By Hand.qelmm", cli.dir.path()).string(), by_hand);
        cli.dir.write(fs::relative(mods / "other.qelmm", cli.dir.path()).string(), mod_package("other", "2.0"));
        fs::remove(mods / "qelm-lib-1.3.0.qelmm");

        const json::Value answer = cli.one(row.command, row.arguments);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const auto stored = stored_records(mods);
        ASSERT_TRUE(stored.contains("By Hand.qelmm"));
        EXPECT_EQ(stored.at("By Hand.qelmm")["id"], "by-hand");
        EXPECT_EQ(stored.at("By Hand.qelmm")["source"], "local");
        EXPECT_EQ(stored.at("By Hand.qelmm")["sha256"], crypto::sha256_hex(by_hand));
        EXPECT_TRUE(stored.contains("other.qelmm"));
        for (const auto& [file, record] : stored)
            EXPECT_TRUE(fs::is_regular_file(mods / file)) << file << " stored, but gone from the folder";
    }
}

// A package the player renamed in the folder is still the mod it holds: listed once, with the
// source and slug it was installed with, and an import of it by that name leaves one copy.
TEST(ModsCli, APackageRenamedByHandIsTheModItHoldsAndAnImportOfItLeavesOneCopy) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = cli.app_dir() / "mock" / "instances" / "default" / "mods";
    ASSERT_TRUE(ok(cli.one("mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}}))).is_object());
    fs::rename(mods / "zoom-2.1.0.qelmm", mods / "hand.qelmm");
    auto listed_zoom = [&] {
        std::vector<json::Value> out;
        for (const auto& m : ok(cli.one("mods_installed", args({{"profile_id", "default"}}))))
            if (m["id"] == "zoom") out.push_back(m);
        return out;
    };
    auto zoom = listed_zoom();
    ASSERT_EQ(zoom.size(), 1u);
    EXPECT_EQ(zoom[0]["file_name"], "hand.qelmm");
    EXPECT_EQ(zoom[0]["source"], "catalog");
    EXPECT_EQ(zoom[0]["slug"], "zoom");

    const json::Value imported =
        ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", (mods / "hand.qelmm").string()}})));
    EXPECT_EQ(imported["file_name"], "zoom-2.1.0.qelmm");
    zoom = listed_zoom();
    ASSERT_EQ(zoom.size(), 1u);
    EXPECT_EQ(zoom[0]["file_name"], "zoom-2.1.0.qelmm");
    EXPECT_FALSE(fs::exists(mods / "hand.qelmm"));
    std::set<std::string> packages;
    for (const auto& e : fs::directory_iterator(mods))
        if (e.path().extension() == ".qelmm") packages.insert(e.path().filename().string());
    EXPECT_EQ(packages, (std::set<std::string>{"qelm-lib-1.3.0.qelmm", "zoom-2.1.0.qelmm"}));
}

// The default profile's mods folder in mock mode.
fs::path mock_mods(const MockCli& cli) { return cli.app_dir() / "mock" / "instances" / "default" / "mods"; }

std::vector<std::pair<std::string, std::string>> listed_files(MockCli& cli) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : ok(cli.one("mods_installed", args({{"profile_id", "default"}}))))
        out.emplace_back(m["id"].get<std::string>(), m["file_name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

// A package the player changed by hand under its own name is what it now holds, for every later
// process: one replaced by another mod is that mod, a local one, and the mod it replaced is no
// longer installed; one truncated is no package, and is neither listed nor counted.
TEST(ModsCli, APackageChangedByHandIsWhatItNowHolds) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = mock_mods(cli);
    ASSERT_EQ(ok(cli.one("mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}})))["installed"].size(), 2u);
    fs::remove(mods / "zoom-2.1.0.qelmm");
    cli.dir.write(fs::relative(mods / "zoom-2.1.0.qelmm", cli.dir.path()).string(),
                  mod_package("other", "1.0", "Other"));
    fs::resize_file(mods / "qelm-lib-1.3.0.qelmm", fs::file_size(mods / "qelm-lib-1.3.0.qelmm") / 2);

    const auto listed = ok(cli.one("mods_installed", args({{"profile_id", "default"}})));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], "other");
    EXPECT_EQ(listed[0]["file_name"], "zoom-2.1.0.qelmm");
    EXPECT_EQ(listed[0]["source"], "local");
    EXPECT_EQ(listed[0]["slug"], nullptr);
    EXPECT_EQ(ok(cli.one("mods_updates", args({{"profile_id", "default"}}))), json::Value::array());
    EXPECT_EQ(ok(cli.one("profiles_list"))[0]["mod_count"], 1);
    expect_err(cli.one("mod_remove", args({{"profile_id", "default"}, {"id", "zoom"}, {"force", false}})), "not_found",
               "That mod is not installed");
    EXPECT_EQ(ok(cli.one("mod_remove", args({{"profile_id", "default"}, {"id", "other"}, {"force", false}}))),
              json::parse(R"(["Other"])").value());
    EXPECT_EQ(listed_files(cli), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_FALSE(fs::exists(mods / "zoom-2.1.0.qelmm"));
    EXPECT_TRUE(fs::exists(mods / "qelm-lib-1.3.0.qelmm")) << "a file that is no package was removed";
}

// A copy of a package is a package of its own, recorded under its own name: listed beside the
// first, each by its file. An import of its id leaves that id in one file, the canonical one,
// whichever copy it came from, and a removal of the id removes every file recorded under it and
// answers each.
TEST(ModsCli, ACopyIsItsOwnPackageAndAnImportOrARemovalOfItsIdLeavesOneFileOrNone) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = mock_mods(cli);
    using Files = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(ok(cli.one("mod_install", args({{"profile_id", "default"}, {"slug", "zoom"}})))["installed"].size(), 2u);
    fs::copy_file(mods / "zoom-2.1.0.qelmm", mods / "copy.qelmm");
    EXPECT_EQ(listed_files(cli),
              (Files{{"qelm-lib", "qelm-lib-1.3.0.qelmm"}, {"zoom", "copy.qelmm"}, {"zoom", "zoom-2.1.0.qelmm"}}));

    const json::Value imported =
        ok(cli.one("mod_import", args({{"profile_id", "default"}, {"path", (mods / "copy.qelmm").string()}})));
    EXPECT_EQ(imported["file_name"], "zoom-2.1.0.qelmm");
    EXPECT_FALSE(fs::exists(mods / "copy.qelmm"));
    EXPECT_EQ(listed_files(cli), (Files{{"qelm-lib", "qelm-lib-1.3.0.qelmm"}, {"zoom", "zoom-2.1.0.qelmm"}}));
    std::vector<std::string> stored;
    const json::Value index = json::parse(TempDir::read(mods / ".qelm-launcher.json")).value();
    for (const auto& m : index["mods"]) stored.push_back(m["file_name"].get<std::string>());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"qelm-lib-1.3.0.qelmm", "zoom-2.1.0.qelmm"}));

    fs::copy_file(mods / "zoom-2.1.0.qelmm", mods / "again.qelmm");
    EXPECT_EQ(ok(cli.one("mod_remove", args({{"profile_id", "default"}, {"id", "zoom"}, {"force", false}}))),
              json::parse(R"(["zoom", "zoom", "qelm-lib"])").value());
    EXPECT_EQ(listed_files(cli), Files{});
    for (const char* file : {"zoom-2.1.0.qelmm", "again.qelmm", "qelm-lib-1.3.0.qelmm"})
        EXPECT_FALSE(fs::exists(mods / file)) << file;
}

// 24 packages of about a kilobyte copied in by hand, each of whose metadata holds a name of nearly
// 1 MiB: what the index's reader takes holds some of them, and the rest are listed with the
// reason and never stored, so the index every mod command stores reads back and none is ever
// kept aside as damaged; a listing, a count and a mod command each stay within 100 MiB.
TEST(ModsCli, PackagesWithMegabyteNamesLeaveTheIndexReadableAndEveryCommandWithinItsMemory) {
    MockCli cli;
    cli.env.erase("DBUS_SESSION_BUS_ADDRESS");
    const fs::path mods = mock_mods(cli);
    const std::string name((1 << 20) - 100, 'n');
    for (int i = 0; i < 24; ++i) {
        const std::string id = fmt::format("big-{:02}", i);
        const std::string metadata = mod_metadata(id, "1.0", name);
        zip::Writer w;
        w.add("qelm.mod.json", metadata);
        w.add("META-INF/qelm.sha256", fmt::format("{}  qelm.mod.json\n", crypto::sha256_hex(metadata)));
        cli.dir.write(fs::relative(mods / (id + ".qelmm"), cli.dir.path()).string(), w.finish().value());
    }
    const fs::path small = cli.dir.write("drop/small.qelmm", mod_package("small", "1.0"));
    const std::vector<std::vector<std::string>> commands = {
        {"mods_installed", R"({"profile_id": "default"})"},
        {"profiles_list"},
        {"mod_import", json::write(args({{"profile_id", "default"}, {"path", small.string()}}))},
        {"mod_remove", R"({"profile_id": "default", "id": "small", "force": false})"},
        {"mod_import", json::write(args({{"profile_id", "default"}, {"path", small.string()}}))},
        {"mods_installed", R"({"profile_id": "default"})"},
    };
    std::vector<std::pair<std::string, std::uint64_t>> peaks;
    json::Value last;
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        std::uint64_t peak = 0;
        auto r = cli.run_measured(command, peak);
        ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
        peaks.emplace_back(command[0], peak);
        last = json::Value::parse(r.out.substr(r.out.rfind("\n{\"ok\"") + 1))["ok"];
        for (const auto& e : fs::directory_iterator(mods))
            EXPECT_FALSE(e.path().filename().native().starts_with(".qelm-launcher.json.bad-")) << e.path();
    }
    ASSERT_EQ(last.size(), 25u);
    std::size_t kept = 0;
    for (const auto& m : last) {
        if (m.contains("unreadable")) {
            EXPECT_EQ(m["unreadable"], "mod package metadata is too large to keep in the mod index");
        } else {
            ++kept;
            EXPECT_TRUE(m["id"] == "small" || m["name"] == name) << m["id"];
        }
    }
    EXPECT_GT(kept, 1u);
    const json::Value index = json::Value::parse(TempDir::read(mods / ".qelm-launcher.json"));
    EXPECT_EQ(index["mods"].size(), kept);
    EXPECT_LE(fs::file_size(mods / ".qelm-launcher.json"), files::max_document_bytes);
    EXPECT_TRUE(json::parse_file(mods / ".qelm-launcher.json", files::max_document_bytes)) << "the reader refuses it";

    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (const auto& [command, peak] : peaks)
        EXPECT_LE(peak, std::uint64_t{100} << 20) << command << ": peak memory " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace qelm::test
