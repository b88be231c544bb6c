// A real game launched through qelm-cli after a mod plan of another process was killed
// half-way: the launch settles the plan first, under the mods folder's lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

#include "cli/killed_plan.hpp"
#include "cli_secret_service/install_home.hpp"
#include "cli_secret_service/mock_cli.hpp"
#include "support/test_cert.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// Launches the default profile's game and waits for its end; answers every output line.
std::vector<json::Value> play(Cli& cli) {
    const std::string script = R"({"cmd":"game_launch","args":{"profile_id":"default"},"id":0})"
                               "\n"
                               R"({"wait_event":"game://state","where":{"state":"exited"},"timeout_ms":60000})"
                               "\n";
    auto r = cli.run({"--script", "-"}, script);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return lines(r.out);
}

TEST(LaunchModsCli, AGameStartsOnlyOnceAPlanKilledBetweenItsRenamesIsSettled) {
    // The fake game lists its mods folder as it finds it.
    InstallHome home({{"qelm", TempDir::read(QELM_FAKE_GAME), true}}, "mods-uuid");
    TempDir certs;
    TestCert cert{certs};
    FakeService files{cert};
    home.cli.env["QELM_TEST_CA_FILE"] = cert.cert().string();
    home.cli.env["FAKE_GAME_LIST_MODS"] = "1";
    KilledPlan plan{home.cli, home.service, files};
    ASSERT_NO_FATAL_FAILURE(plan.prepare());
    // app is in place, lib-a and lib-b wait as part files.
    ASSERT_NO_FATAL_FAILURE(plan.kill_at(1));
    const auto half_placed = snapshot(plan.mods);
    ASSERT_TRUE(half_placed.contains("app-1.0.qelmm"));

    // While another process holds the folder, the launch gives up after the lock's limit and
    // no game starts.
    {
        int held = ::open((plan.mods / ".qelm-launcher.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        auto r = home.cli.run({"game_launch", R"({"profile_id":"default"})"});
        ::close(held);
        auto out = lines(r.out);
        ASSERT_FALSE(out.empty()) << r.err;
        expect_err(out.back(), "conflict", "Mods of this profile are being changed - try again in a moment");
        for (const auto& l : out) EXPECT_FALSE(l.contains("event") && l["event"] == "game://state") << l.dump();
        EXPECT_EQ(snapshot(plan.mods), half_placed);
    }

    // Free again, the game finds the folder as it was before the plan.
    std::set<std::string> found;
    for (const auto& l : play(home.cli))
        if (l.contains("event") && l["event"] == "game://log")
            for (const auto& line : l["payload"]["lines"])
                if (auto text = line["text"].get<std::string>(); text.starts_with("mod:")) found.insert(text.substr(4));
    std::set<std::string> want{".qelm-launcher.lock"};
    for (const auto& [name, digest] : plan.before) want.insert(name);
    EXPECT_EQ(found, want);
    EXPECT_EQ(snapshot(plan.mods), plan.before);
}

TEST(LaunchModsCli, AGameFolderWithoutModsGetsNoModsFolderFromALaunch) {
    InstallHome home({{"qelm", TempDir::read(QELM_FAKE_GAME), true}}, "vanilla-uuid");
    bool exited = false;
    for (const auto& l : play(home.cli))
        exited |= l.contains("event") && l["event"] == "game://state" && l["payload"]["state"] == "exited";
    ASSERT_TRUE(exited) << "the game never ran";
    for (const auto& e : fs::recursive_directory_iterator(home.cli.dir.path())) {
        EXPECT_NE(e.path().filename(), "mods") << e.path();
        EXPECT_NE(e.path().filename(), ".qelm-launcher.lock") << e.path();
    }
}

}  // namespace
}  // namespace qelm::test
