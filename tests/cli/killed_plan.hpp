#pragma once
// A mod plan of a qelm-cli process killed half-way through putting its packages in place,
// for the tests of what the next process makes of the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_home.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/mod_catalogue.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::test {

inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Every entry of a folder but its lock file, with the digest of each file.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name != ".qelm-launcher.lock")
            out[name] = e.is_regular_file() ? crypto::sha256_hex(TempDir::read(e.path())) : "(other)";
    }
    return out;
}

// The default profile holds the local mods keep 0.9 and lib-a 0.9; the catalogue's app 1.0
// needs lib-a >=1 and lib-b. Installing app puts app, lib-a (in place of lib-a 0.9) and lib-b
// in place in that order (steps 0, 1 and 2), then writes the index (step 3), then deletes
// what it replaced (after step 4).
struct KilledPlan {
    Cli& cli;
    FakeService& catalogue;
    FakeService& files;
    std::map<std::string, std::string> packages;
    std::filesystem::path mods;
    std::map<std::string, std::string> before;  // the folder before the plan

    KilledPlan(Cli& cli, FakeService& catalogue, FakeService& files) : cli(cli), catalogue(catalogue), files(files) {}

    // The catalogue, the profile's mods and the folder as it is before the plan.
    void prepare() {
        packages["app"] = publish_mod(catalogue, files, "app", json::parse(R"({"lib-a":">=1","lib-b":"*"})").value());
        for (const char* slug : {"lib-a", "lib-b"})
            packages[slug] = publish_mod(catalogue, files, slug, json::Value::object());
        ASSERT_EQ(listed().size(), 0u);
        for (const char* id : {"keep", "lib-a"}) {
            auto path = cli.dir.write(fmt::format("drop/{}.qelmm", id), mod_package(id, "0.9"));
            auto r = cli.run({"mod_import", fmt::format(R"({{"profile_id":"default","path":"{}"}})", path.string())});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(cli.dir.path()))
            if (e.path().filename() == "mods") mods = e.path();  // the default game folder's, the only one yet
        ASSERT_FALSE(mods.empty()) << "no mods folder was made";
        before = snapshot(mods);
    }
    // Installs app in a process that stops for good as its plan reaches `step`, holding the
    // folder's lock until it is killed.
    void pause_at(std::size_t step, std::unique_ptr<Running>& install) {
        const std::filesystem::path marker = cli.dir / fmt::format("paused-{}", ++kills);
        auto env = cli.env;
        env["QELM_CLI_TEST_PAUSE_MOD_PLAN"] = fmt::format("{}:{}", step, marker.string());
        install = std::make_unique<Running>(std::vector<std::string>{cli.exe.string(), "mod_install",
                                                                     R"({"profile_id":"default","slug":"app"})"},
                                            env);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(60)));
    }
    // Installs app in a process killed as its plan reaches `step`.
    void kill_at(std::size_t step) {
        std::unique_ptr<Running> install;
        ASSERT_NO_FATAL_FAILURE(pause_at(step, install));
        install->kill();
    }
    // The installed mods a listing answers.
    json::Value listed() {
        auto r = cli.run({"mods_installed", R"({"profile_id":"default"})"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        auto out = lines(r.out);
        return out.empty() ? json::Value() : out.back()["ok"];
    }

    int kills = 0;
};

}  // namespace qelm::test
