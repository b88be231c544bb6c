// qelm-cli against a regular file where one of the launcher's own folders belongs: the
// launcher still starts, the install makes the folder, and the file is kept aside.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli_secret_service/install_home.hpp"
#include "records/builds/index.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// What was kept aside from `at` ("<name>.bad-{unix}"), by name.
std::map<std::string, std::string> kept_aside(const fs::path& at) {
    // Collects every sibling whose name starts with "<name>.bad-", mapped to its content; for at =
    // root/"cache" it matches "cache.bad-123".
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::directory_iterator(at.parent_path()))
        if (e.path().filename().native().starts_with(at.filename().native() + ".bad-"))
            kept[e.path().filename()] = TempDir::read(e.path());
    return kept;
}

TEST(OwnFoldersCli, AFileWhereAnOwnFolderBelongsNeverStopsTheStartOrAnInstallAndIsKept) {
    InstallHome home({{"qelm", "#!/bin/sh\necho qelm\n", true}, {"lib/core.jar", "core v1"}}, "stray-uuid");
    Cli& cli = home.cli;
    const fs::path& root = home.root;
    // The first mirrored asset object. The first two characters of its hash name the folder that
    // holds it.
    const std::string object = home.mirror.objects.begin()->first;
    const std::string runtime = "shared/runtimes/java-runtime-gamma";
    // Each place is a folder that the install makes or fills, and each row plants a file there in
    // turn.
    const std::string places[] = {
        "shared",
        "shared/versions",
        "shared/assets/objects/" + object.substr(0, 2),
        "shared/versions/26.3/resources",
        runtime + "/bin",
        "builds",
        "cache",
    };
    // Commands of every kind in one run, the install last; each answer, in order.
    auto run = [&] {
        // These commands carry no ids, so the answers are picked out of the output below as the
        // lines that hold "ok" or "err".
        const std::string script = R"({"cmd":"settings_get"})"
                                   "\n"
                                   R"({"cmd":"profiles_list"})"
                                   "\n"
                                   R"({"cmd":"data_dir_info"})"
                                   "\n"
                                   R"({"cmd":"game_install","args":{"profile_id":"default","verify":false}})"
                                   "\n";
        auto r = cli.run({"--script", "-"}, script);
        std::vector<json::Value> answers;
        for (auto& l : lines(r.out))
            if (l.contains("ok") || l.contains("err")) answers.push_back(std::move(l));
        EXPECT_EQ(answers.size(), 4u) << r.out << r.err;
        for (const auto& a : answers) EXPECT_TRUE(a.contains("ok")) << json::write(a) << r.err;
        return answers;
    };
    // A first run on a clean home installs once, so each row below starts from a whole install.
    ASSERT_EQ(run().size(), 4u);

    for (const auto& place : places) {
        SCOPED_TRACE("a file at " + place);
        const fs::path at = root / place;
        // A row that stopped early can leave its planted file behind, and that would block the
        // next row's setup. Only regular files are removed; symlink_status keeps a link from being
        // followed.
        for (const auto& earlier : places)  // what a failed row left
            if (fs::is_regular_file(fs::symlink_status(root / earlier))) fs::remove(root / earlier);
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "planted at " << place;
        // Taken before the run, so it bounds the unix time in the ".bad-" suffix from below.
        const auto before = fsutil::now_unix();

        // Each row on its own: one that fails goes on to the next.
        auto answers = run();
        if (answers.size() != 4u) continue;
        EXPECT_EQ(json::write(answers[3]["ok"]),
                  R"({"channel":"stable","version":"1.0.0","minecraft_version":"26.3"})");

        // symlink_status, so a link pointing to a folder does not count as the folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        const auto kept = kept_aside(at);
        EXPECT_EQ(kept.size(), 1u);
        if (kept.size() != 1u) continue;
        EXPECT_EQ(kept.begin()->second, "planted at " + place);
        const std::string& name = kept.begin()->first;
        // The digits after the last ".bad-" are the unix time: "cache.bad-123" gives 123, which
        // must lie between before and now.
        const auto time = std::stoull(name.substr(name.rfind(".bad-") + 5));
        EXPECT_GE(time, before);
        EXPECT_LE(time, fsutil::now_unix());

        // The install is whole again.
        const auto b = installer::load_installed_index(root).value().channels["stable"];
        EXPECT_EQ(b.java, root / runtime / "bin/java");
        EXPECT_EQ(TempDir::read(root / runtime / "bin/java"), home.mirror.runtime_files.at("bin/java"));
        EXPECT_EQ(b.server_jar, root / "shared/servers/26.3/server.jar");
        EXPECT_EQ(TempDir::read(root / "builds/stable/1.0.0/lib/core.jar"), "core v1");
        // The marker records "2:" and the client jar's SHA-1, so a folder turned back into a file
        // must have been extracted again.
        EXPECT_EQ(TempDir::read(root / "shared/versions/26.3/resources/.extracted"),
                  "2:" + crypto::sha1_hex(home.mirror.client_jar));
        for (const auto& [hash, bytes] : home.mirror.objects)
            EXPECT_EQ(TempDir::read(root / "shared/assets/objects" / hash.substr(0, 2) / hash), bytes);
    }
}

}  // namespace
}  // namespace qelm::test
