// game_install, game_versions and game_cancel_install through qelm-cli: the simulated
// install of mock mode, and the versions of a signed manifest.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/cli_home.hpp"
#include "platform/crypto.hpp"
#include "records/builds/index.hpp"
#include "support/fake_service.hpp"
#include "support/signing_key.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<json::Value> progress(const std::vector<json::Value>& out) {
    std::vector<json::Value> p;
    for (const auto& l : out)
        if (l.contains("event") && l["event"] == "install://progress") p.push_back(l["payload"]);
    return p;
}

TEST(InstallCli, TheMockInstallTakesItsTimeAndIsRecordedOnce) {
    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    auto t0 = Clock::now();
    auto r = cli.run({"game_install", R"({"profile_id":"default","verify":false})"});
    auto took = Clock::now() - t0;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(4600));
    auto out = lines(r.out);
    EXPECT_EQ(json::write(out.back()), R"({"ok":{"channel":"stable","version":"0.3.0","minecraft_version":"26.3"}})");
    auto p = progress(out);
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(p.front()["phase"], "manifest");
    // The reporter starts at 0 and samples the rate over half a second at least, so no event tells
    // of more than twice the bytes done so far, however late a busy machine wakes its waits (which
    // events carry the first sample depends on those waits: the reporter's own test fixes them on a
    // fake clock).
    std::uint64_t before = 0;
    for (std::size_t i = 1; i + 3 < p.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i]["phase"], "downloading");
        const auto done = p[i]["done_bytes"].get<std::uint64_t>();
        EXPECT_GE(done, before);
        EXPECT_LE(p[i]["bytes_per_sec"].get<std::uint64_t>(), 2 * done);
        before = done;
    }
    EXPECT_EQ(json::write(p.back()),
              R"({"profile_id":"default","phase":"done","done_bytes":428234496,"total_bytes":428234496,)"
              R"("files_done":4212,"files_total":4212,"bytes_per_sec":0})");
    EXPECT_EQ(p[p.size() - 3]["phase"], "extracting");
    EXPECT_EQ(p[p.size() - 2]["phase"], "runtime");

    auto installed = json::parse(TempDir::read(cli.dir / "bin/QelmClient-data/installed.json")).value();
    ASSERT_TRUE(installed["channels"].contains("mock:stable"));
    EXPECT_EQ(installed["channels"]["mock:stable"]["executable"], "qelm.exe");
    r = cli.run({"game_install", R"({"profile_id":"default","verify":false})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    p = progress(lines(r.out));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["phase"], "manifest");
    EXPECT_EQ(p[1]["phase"], "done");

    auto info = lines(cli.run({"channel_info", R"({"channel":"stable"})"}).out).back();
    EXPECT_EQ(info["ok"]["installed_version"], "0.3.0");
    // The default profile pins no version: its build marks the row of its Minecraft version.
    auto stable = lines(cli.run({"game_versions", R"({"channel":"stable"})"}).out).back();
    EXPECT_EQ(stable["ok"][0]["installed_version"], "0.3.0");
    auto beta = lines(cli.run({"game_versions", R"({"channel":"beta"})"}).out).back();
    EXPECT_EQ(
        json::write(beta),
        R"({"ok":[{"minecraft_version":"26.3","version":"0.10.0-beta.4","download_size":49917952,"installed_version":null}]})");
    auto refused = lines(cli.run({"game_versions", R"({"channel":"Stable"})"}).out).back();
    EXPECT_EQ(refused["err"]["message"], "Unknown channel");
}

TEST(InstallCli, VersionsOfASignedManifestNewestFirst) {
    Cli cli;
    FakeService service;
    SigningKey key;
    cli.env["QELM_API_BASE"] = service.base();
    cli.env["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
    json::Value releases = json::Value::array();
    for (auto [v, mc] : {std::pair{"1.0.0", "1.9"}, {"1.1.0", "1.10"}, {"1.2.0", "1.10"}}) {
        json::Value files = json::Value::array();
        files.push_back(
            {{"path", "qelm"}, {"size", 10}, {"sha256", std::string(64, 'a')}, {"url", "https://cdn.example/q"}});
        releases.push_back({{"product", "client"},
                            {"target", "linux"},
                            {"arch", "x86_64"},
                            {"version", v},
                            {"minecraft_version", mc},
                            {"files", files}});
    }
    std::string payload = json::write(json::Value{{"schema", 1}, {"channel", "stable"}, {"releases", releases}});
    service.reply("GET", "/releases/stable/manifest", 200, key.release_envelope(payload));
    auto a = lines(cli.run({"game_versions", R"({"channel":"stable"})"}).out).back();
    EXPECT_EQ(json::write(a),
              R"({"ok":[{"minecraft_version":"1.10","version":"1.2.0","download_size":10,"installed_version":null},)"
              R"({"minecraft_version":"1.9","version":"1.0.0","download_size":10,"installed_version":null}]})");

    // Installed: the unpinned build only marks the row of its own Minecraft version, and a
    // build stored under a row's own key comes first, whatever its version.
    auto installed = [](std::string version, std::string mc) {
        installer::InstalledBuild b;
        b.channel = "stable";
        b.version = std::move(version);
        b.minecraft_version = std::move(mc);
        b.dir = b.resources_dir = "/builds";
        return b;
    };
    const struct {
        const char* name;
        std::map<std::string, installer::InstalledBuild> builds;
        json::Value want;  // installed_version of 1.10, then of 1.9
    } rows[] = {
        {"unpinned 1.9", {{"stable", installed("0.9.0", "1.9")}}, {nullptr, "0.9.0"}},
        {"unpinned 1.10 beside 1.9 under its key",
         {{"stable", installed("1.1.0", "1.10")}, {"stable@1.9", installed("0.5.0", "1.9")}},
         {"1.1.0", "0.5.0"}},
        {"unpinned 1.10 under 1.10's key too",
         {{"stable", installed("1.1.0", "1.10")}, {"stable@1.10", installed("0.8.0", "1.10")}},
         {"0.8.0", nullptr}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        installer::InstalledIndex index;
        index.channels = row.builds;
        ASSERT_TRUE(installer::write_installed_index(cli.dir / "bin/QelmClient-data/installed.json", index));
        auto got = lines(cli.run({"game_versions", R"({"channel":"stable"})"}).out).back()["ok"];
        ASSERT_EQ(got.size(), 2u) << json::write(got);
        EXPECT_EQ((json::Value{got[0]["installed_version"], got[1]["installed_version"]}), row.want);
    }
}

}  // namespace
}  // namespace qelm::test
