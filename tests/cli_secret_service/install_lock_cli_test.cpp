// Launcher processes that install into one data folder at the same time: the install lock
// reaches across processes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cli_secret_service/install_home.hpp"
#include "records/builds/index.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallLockCli, OfFourProcessesOnOneDataFolderOneInstallsAndTheOthersAreRefused) {
    const std::vector<BuildFile> build = {{"qelm", "#!/bin/sh\necho qelm\n", true}, {"lib/core.jar", "core v1"}};
    InstallHome home(build, "lock-uuid");
    FakeService& service = home.service;
    Cli& cli = home.cli;
    const fs::path& root = home.root;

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
    EXPECT_EQ(TempDir::read(root / "shared/versions/26.3/client.jar"), home.mirror.client_jar);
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
