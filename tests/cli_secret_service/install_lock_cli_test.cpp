// Launcher processes that install into one data folder at the same time: the install lock
// reaches across processes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "cli/cli_home.hpp"
#include "platform/crypto.hpp"
#include "records/builds/index.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/client_release.hpp"
#include "support/mojang_mirror.hpp"
#include "support/test_app.hpp"
#include "systems/api/secrets.hpp"
#include "systems/microsoft/accounts.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallLockCli, OfFourProcessesOnOneDataFolderOneInstallsAndTheOthersAreRefused) {
    FakeService service;
    MojangMirror mirror{service};
    SigningKey key;
    const std::vector<BuildFile> build = {{"qelm", "#!/bin/sh\necho qelm\n", true}, {"lib/core.jar", "core v1"}};
    publish_client_release(service, key, "1.0.0", build);
    service.reply("GET", "/minecraft/profile", 200, R"({"id":"lock-uuid","name":"Alex","skins":[]})");

    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_API_BASE"] = service.base();
    cli.env["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
    json::Value endpoints = json::Value::object();
    for (const char* e :
         {"identity", "xbox_user", "xsts", "game_services", "session_server", "mojang_meta", "mojang_assets"})
        endpoints[e] = service.base();
    cli.env["QELM_TEST_ENDPOINTS"] = cli.dir.write("endpoints.json", json::write(endpoints)).string();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) cli.env["DBUS_SESSION_BUS_ADDRESS"] = bus;

    // The signed-in account of that home, its game token in the Secret Service.
    TestApp app{{{"HOME", cli.env["HOME"]}, {"XDG_DATA_HOME", cli.env["XDG_DATA_HOME"]}}};
    app.exe = cli.exe;
    auto st = app.start().value();
    ASSERT_TRUE(microsoft::upsert_account(*st, {"lock-uuid", "Alex", std::nullopt, fsutil::now_unix(), false, false}));
    ASSERT_TRUE(api::write_secret(microsoft::token_entry("lock-uuid"),
                                  json::write(json::to_value(McToken{"game-token", fsutil::now_unix() + 86400}))));
    const fs::path root = st->paths.data_root;

    // The build's jar is held back until the others have answered, so the one install that
    // got the lock is still running while they ask for it.
    std::mutex m;
    std::condition_variable answered;
    int finished = 0;
    service.route("GET", "/files/1.0.0/lib/core.jar", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        answered.wait_for(lock, 60s, [&] { return finished >= 3; });
        res.set_content(build[1].bytes, "application/octet-stream");
    });
    std::vector<std::future<json::Value>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            auto r = cli.run({"game_install", R"({"profile_id":"default","verify":false})"});
            {
                std::lock_guard lock(m);
                ++finished;
            }
            answered.notify_all();
            auto out = lines(r.out);
            EXPECT_FALSE(out.empty()) << r.err;
            return out.empty() ? json::Value() : out.back();
        }));
    int installed = 0;
    for (auto& run : runs) {
        json::Value answer = run.get();
        if (answer.contains("ok")) {
            ++installed;
            EXPECT_EQ(json::write(answer["ok"]),
                      R"({"channel":"stable","version":"1.0.0","minecraft_version":"26.3"})");
        } else {
            EXPECT_EQ(json::write(answer["err"]),
                      R"({"kind":"conflict","message":"Another download is already running"})");
        }
    }
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(service.count("GET", "/files/1.0.0/lib/core.jar"), 1u);

    // Nothing torn: every file whole, no partial download left, and a verifying install
    // (the lock free again) finds nothing to fetch.
    EXPECT_EQ(TempDir::read(root / "builds/stable/1.0.0/lib/core.jar"), "core v1");
    EXPECT_EQ(TempDir::read(root / "shared/versions/26.3/client.jar"), mirror.client_jar);
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(e.path().extension() == ".part") << e.path();
    EXPECT_EQ(installer::load_installed_index(root).value().channels.at("stable").version, "1.0.0");
    service.clear_log();
    auto again = cli.run({"game_install", R"({"profile_id":"default","verify":true})"});
    EXPECT_TRUE(lines(again.out).back().contains("ok")) << again.out << again.err;
    EXPECT_EQ(service.count("GET", "/files/1.0.0/lib/core.jar"), 0u);
}

}  // namespace
}  // namespace qelm::test
