// Mod commands of several qelm-cli processes on one mods folder: none loses another's index
// entry, and an install killed half-way leaves no package of its plan in place.
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "cli_secret_service/mock_cli.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> folder_names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> indexed_ids(const fs::path& mods) {
    std::set<std::string> out;
    const json::Value index = json::parse(TempDir::read(mods / ".qelm-launcher.json")).value();
    for (const auto& m : index["mods"]) out.insert(m["id"].get<std::string>());
    return out;
}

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

TEST(ModsProcesses, AnInstallKilledHalfWayLeavesNoPackageOfItsPlanAndTheNextCommandClearsItsParts) {
    TempDir certs;
    TestCert cert{certs};
    FakeService service{cert};
    // A plan of three packages: "app" and the two it needs, fetched in key order.
    std::map<std::string, std::string> packages;
    auto publish = [&](const std::string& slug, json::Value depends) {
        std::string bytes = mod_package(slug, "1.0");
        json::Value meta = json::Value::object();
        meta["id"] = slug;
        meta["version"] = "1.0";
        meta["depends"] = std::move(depends);
        json::Value v = json::Value::object();
        v["version"] = "1.0";
        v["file_url"] = fmt::format("{}/files/{}-1.0.qelmm", service.base(), slug);
        v["file_name"] = fmt::format("{}-1.0.qelmm", slug);
        v["sha256"] = crypto::sha256_hex(bytes);
        v["size"] = bytes.size();
        v["metadata"] = meta;
        service.reply("GET", fmt::format("/mods/{}/versions", slug), 200, json::write(json::Value::array({v})));
        packages[slug] = std::move(bytes);
    };
    publish("app", json::parse(R"({"lib-a":"*","lib-b":"*"})").value());
    publish("lib-a", json::Value::object());
    publish("lib-b", json::Value::object());
    for (const char* slug : {"app", "lib-a"})
        service.route("GET", fmt::format("/files/{}-1.0.qelmm", slug),
                      [&, slug](const httplib::Request&, httplib::Response& res) {
                          res.set_content(packages[slug], "application/octet-stream");
                      });
    // The third is held until the test lets it go.
    std::mutex m;
    std::condition_variable let_go;
    bool asked = false, released = false;
    service.route("GET", "/files/lib-b-1.0.qelmm", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        asked = true;
        let_go.wait(lock, [&] { return released; });
        res.status = 503;
    });

    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_API_BASE"] = service.base();
    cli.env["QELM_TEST_CA_FILE"] = cert.cert().string();
    ASSERT_EQ(cli.run({"mods_installed", R"({"profile_id":"default"})"}).exit_code, 0);
    fs::path mods;
    for (const auto& e : fs::recursive_directory_iterator(cli.dir.path()))
        if (e.path().filename() == "mods") mods = e.path();  // the default game folder's
    ASSERT_FALSE(mods.empty()) << "no mods folder was made";

    {
        Running install({cli.exe.string(), "mod_install", R"({"profile_id":"default","slug":"app"})"}, cli.env);
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard lock(m);
                return asked;
            },
            std::chrono::seconds(60)));
        install.kill();
    }
    {
        std::lock_guard lock(m);
        released = true;
    }
    let_go.notify_all();

    std::size_t parts = 0;
    for (const auto& name : folder_names(mods)) {
        EXPECT_FALSE(name.ends_with(".qelmm")) << name << " was put in place";
        parts += name.ends_with(".part");
    }
    EXPECT_EQ(parts, 3u) << "the killed run's part files";

    auto r = cli.run({"mods_installed", R"({"profile_id":"default"})"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out).back(), json::parse(R"({"ok":[]})").value());
    for (const auto& name : folder_names(mods)) EXPECT_FALSE(name.ends_with(".part")) << name << " was left";
}

}  // namespace
}  // namespace qelm::test
