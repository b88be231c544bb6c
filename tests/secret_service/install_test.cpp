// The whole install against local stand-ins: the service publishing a signed release
// manifest and the build's files, the Xbox chain and game services, and a Mojang mirror;
// the account signed in through the real chain, its token in the real Secret Service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/game.hpp"
#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"
#include "records/settings/settings.hpp"
#include "state/state.hpp"
#include "support/client_release.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/game_events.hpp"
#include "support/mojang_mirror.hpp"
#include "support/planted.hpp"
#include "support/signing_key.hpp"
#include "support/tree_snapshot.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/mojang.hpp"
#include "systems/installer/runtime.hpp"
#include "systems/microsoft/accounts.hpp"
#include "systems/microsoft/xbox.hpp"
#include "workflows/installer/install.hpp"
#include "workflows/launch/launch.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;
using namespace std::chrono_literals;

// Maps each regular file under root, keyed by its path relative to root, to its content; folders
// add no entry.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::TempDir::read(e.path());
    return out;
}
// Only the permission bits, without file type.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

using test::BuildFile;

// Each test starts with the account signed in through the faked sign-in services, its token in the
// real Secret Service, and release 1.0.0 with the files of v1 published and signed by key; nothing
// is installed until a test calls install.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Release manifests are checked against this public key, so only releases published with
        // key verify.
        app.vars["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
        // No test here is about the service request's time limit, and moving a document of 64 MiB
        // may outlast it on a busy machine.
        app.timings.service_request = 10min;
        // start must run before the sign-in below, since that uses the endpoints it sets.
        start();
        // The replies each sign-in step expects; the last gives the profile whose uuid and name
        // the account takes.
        service.reply("POST", "/user/authenticate", 200, R"({"Token":"u","DisplayClaims":{"xui":[{"uhs":"h"}]}})");
        service.reply("POST", "/xsts/authorize", 200, R"({"Token":"x","DisplayClaims":{"xui":[{"uhs":"h"}]}})");
        service.reply("POST", "/authentication/login_with_xbox", 200,
                      R"({"access_token":"game-1","expires_in":86400})");
        service.reply("GET", "/minecraft/profile", 200, R"({"id":"uuid-1","name":"Alex","skins":[]})");
        ASSERT_TRUE(microsoft::complete_sign_in(*st, {"ms-1", "refresh-1", 0}));
        publish("1.0.0", v1);
    }
    // Also called again by tests that change the app's variables; the endpoints are set on each
    // new state.
    void start() {
        st = app.start().value();
        Endpoints& ep = st->config.endpoints;
        // The mirror's endpoints serve the game files; the sign-in and session services are then
        // all pointed at the fake service.
        ep = mirror.endpoints();
        ep.identity = ep.xbox_user = ep.xsts = ep.game_services = ep.session_server = service.base();
    }
    void publish(const std::string& version, const std::vector<BuildFile>& files, std::string exe = "qelm") {
        test::publish_client_release(service, key, version, files, exe);
    }
    // Installs the default profile's build, taking the current cancel token so game_cancel_install
    // can stop this call; verify rechecks files already present.
    Result<json::Value> install(bool verify = false) {
        return commands::game::game_install(*st, {st->install_cancel.take()}, "default", verify);
    }
    // The phases in order, each run of one phase counted once.
    std::vector<std::string> phases(std::size_t from = 0) {
        // Consecutive progress events of one phase collapse to one entry: downloading,
        // downloading, extracting gives downloading, extracting. from skips events of earlier
        // installs.
        std::vector<std::string> out;
        auto all = app.handle->events();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].name != "install://progress") continue;
            std::string p = all[i].payload["phase"].get<std::string>();
            if (out.empty() || out.back() != p) out.push_back(p);
        }
        return out;
    }
    fs::path root() const { return st->paths.data_root; }
    std::string installed() const { return test::TempDir::read(root() / "installed.json"); }

    test::FakeService service;
    test::MojangMirror mirror{service};
    test::SigningKey key;
    // The API base is the fake service, which also serves releases and the mirror.
    test::TestApp app{{{"QELM_API_BASE", service.base()}}};
    std::shared_ptr<AppState> st;
    // qelm is flagged executable; shared.jar is unchanged across versions, so later versions can
    // take it from an installed one.
    std::vector<BuildFile> v1 = {{"qelm", "#!/bin/sh\necho qelm\n", true},
                                 {"lib/core.jar", "core v1"},
                                 {"lib/shared.jar", "same in every version"}};
};

TEST_F(Install, PutsEverythingInPlaceAndRecordsIt) {
    // Slow files, so that each batch's reporter speaks at least once.
    service.serve_file(test::MojangMirror::client_jar_path, {.body = mirror.client_jar, .delay = 300ms});
    // Both jars are delayed 300 ms so each download batch reports progress at least once.
    service.serve_file(test::MojangMirror::server_jar_path, {.body = mirror.server_jar, .delay = 300ms});
    auto answer = install();
    ASSERT_TRUE(answer) << answer.error().debug();
    // The answer names the channel, the release version and the Minecraft version it targets.
    EXPECT_EQ(json::write(*answer), R"({"channel":"stable","version":"1.0.0","minecraft_version":"26.3"})");
    // Each phase reported once, in this order; a successful install ends in done.
    EXPECT_EQ(phases(), (std::vector<std::string>{"manifest", "downloading", "extracting", "runtime", "done"}));

    const fs::path build = root() / "builds/stable/1.0.0";
    EXPECT_EQ(test::TempDir::read(build / "qelm"), v1[0].bytes);
    // The executable bits survive the install.
    EXPECT_EQ(mode(build / "qelm") & static_cast<fs::perms>(0755), static_cast<fs::perms>(0755));
    EXPECT_EQ(test::TempDir::read(build / "lib/core.jar"), "core v1");
    const fs::path versions = root() / "shared/versions/26.3";
    EXPECT_EQ(test::TempDir::read(versions / "client.jar"), mirror.client_jar);
    EXPECT_EQ(test::TempDir::read(versions / "26.3.json"), mirror.version_json);

    std::set<std::string> top;
    // Only the top level is compared: the extraction marker and what the client jar gave.
    for (const auto& e : fs::directory_iterator(versions / "resources")) top.insert(e.path().filename());
    EXPECT_EQ(top, (std::set<std::string>{".extracted", "assets", "data", "pack.mcmeta", "version.json"}));
    // The marker records which client jar was extracted, as "2:" and the jar's SHA-1; later
    // installs consult it before extracting again.
    EXPECT_EQ(test::TempDir::read(versions / "resources/.extracted"), "2:" + crypto::sha1_hex(mirror.client_jar));

    auto objects = tree(root() / "shared/assets/objects");
    EXPECT_EQ(objects.size(), mirror.objects.size());
    // Objects are stored by hash, in a folder named by the hash's first two characters.
    for (const auto& [hash, bytes] : mirror.objects) EXPECT_EQ(objects[hash.substr(0, 2) + "/" + hash], bytes);

    const fs::path rt = root() / "shared/runtimes/java-runtime-gamma";
    EXPECT_TRUE(fs::is_directory(rt / "conf"));
    // The runtime keeps its links as links, relative targets included.
    EXPECT_EQ(fs::read_symlink(rt / "conf/libjli.so"), fs::path("../lib/libjli.so"));
    EXPECT_EQ(mode(rt / "bin/java") & static_cast<fs::perms>(0755), static_cast<fs::perms>(0755));
    // The runtime marker is the SHA-1 of the runtime manifest it was installed from.
    EXPECT_EQ(test::TempDir::read(rt / ".qelm-runtime"), crypto::sha1_hex(mirror.runtime_manifest));
    EXPECT_EQ(test::TempDir::read(root() / "shared/servers/26.3/server.jar"), mirror.server_jar);

    // The index records where each part went; mock stays false for a real install.
    auto index = InstalledIndex::from_json(installed()).value();
    const InstalledBuild& b = index.channels.at("stable");
    EXPECT_EQ(b.dir, build);
    EXPECT_EQ(b.executable, "qelm");
    EXPECT_EQ(b.asset_index, "26");
    EXPECT_EQ(b.resources_dir, versions / "resources");
    EXPECT_EQ(b.java, rt / "bin/java");
    EXPECT_EQ(b.server_jar, root() / "shared/servers/26.3/server.jar");
    EXPECT_EQ(b.files.size(), v1.size());
    EXPECT_FALSE(b.mock);
    // The profile pins no version, yet the versions list marks its build.
    auto offered = commands::game::game_versions(*st, "stable");
    ASSERT_TRUE(offered) << offered.error().debug();
    ASSERT_EQ(offered->size(), 1u);
    EXPECT_EQ(offered->at(0).installed_version, "1.0.0");
}

TEST_F(Install, AgainOnlyAsksWhatMustBeAskedAndVerifyRefetchesDamage) {
    ASSERT_TRUE(install());
    service.clear_log();
    ASSERT_TRUE(install());
    // A second install with everything in place asks only these four things: the release manifest,
    // the game profile, the version manifest and the runtime index; no file is downloaded again.
    std::vector<std::string> asked;
    for (const auto& r : service.requests()) asked.push_back(r.method + " " + r.path());
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /releases/stable/manifest", "GET /minecraft/profile",
                                               "GET /mc/game/version_manifest_v2.json",
                                               "GET " + std::string(installer::runtime::index_path)}));

    const fs::path core = root() / "builds/stable/1.0.0/lib/core.jar";
    // Same length as "core v1", so a size check cannot tell it apart.
    fsutil::write_file(core, "core XX").value();  // same length
    ASSERT_TRUE(install(false));
    EXPECT_EQ(test::TempDir::read(core), "core XX") << "trusted by its length without verify";
    service.clear_log();
    // With verify the damaged file is fetched again, once, and the intact executable not at all.
    ASSERT_TRUE(install(true));
    EXPECT_EQ(test::TempDir::read(core), "core v1");
    EXPECT_EQ(service.count("GET", "/files/1.0.0/lib/core.jar"), 1u);
    EXPECT_EQ(service.count("GET", "/files/1.0.0/qelm"), 0u);
}

TEST_F(Install, NewVersionsReuseFilesAndPruneTheOldestFolder) {
    ASSERT_TRUE(install());
    // builds/stable holds one folder per version; a link to a folder outside is added beside them
    // to see that pruning leaves both link and target alone.
    const fs::path key = root() / "builds/stable";
    fs::create_directories(root() / "elsewhere");
    fsutil::write_file(root() / "elsewhere/keep", "kept").value();
    fs::create_directory_symlink("../../elsewhere", key / "link-to-elsewhere");

    auto v2 = v1;
    v2[1].bytes = "core v2";
    publish("2.0.0", v2);
    service.clear_log();
    ASSERT_TRUE(install());
    // Files unchanged since 1.0.0 are copied from it rather than downloaded; only the changed
    // core.jar is fetched.
    EXPECT_EQ(service.count("GET", "/files/2.0.0/qelm"), 0u) << "copied from 1.0.0";
    EXPECT_EQ(service.count("GET", "/files/2.0.0/lib/shared.jar"), 0u);
    EXPECT_EQ(service.count("GET", "/files/2.0.0/lib/core.jar"), 1u);
    // With two versions installed the older one is kept.
    EXPECT_TRUE(fs::exists(key / "1.0.0"));
    EXPECT_TRUE(fs::exists(key / "2.0.0/lib/shared.jar"));

    auto v3 = v2;
    v3[1].bytes = "core v3";
    publish("3.0.0", v3);
    ASSERT_TRUE(install());
    // The third version prunes the oldest, 1.0.0, and keeps 2.0.0; the link and its target
    // survive.
    EXPECT_FALSE(fs::exists(key / "1.0.0"));
    EXPECT_TRUE(fs::exists(key / "2.0.0"));
    EXPECT_TRUE(fs::exists(key / "3.0.0/lib/core.jar"));
    EXPECT_TRUE(fs::is_symlink(key / "link-to-elsewhere"));
    EXPECT_EQ(test::TempDir::read(root() / "elsewhere/keep"), "kept");
}

TEST_F(Install, OfflineStartAndRefusalsBeforeAnyDownload) {
    ASSERT_TRUE(install());
    const std::string before = installed();
    // A port with nothing listening makes the service unreachable; start builds a new state that
    // uses it.
    app.vars["QELM_API_BASE"] = "http://127.0.0.1:" + std::to_string(test::closed_port());
    start();
    std::size_t from = app.handle->events().size();
    auto offline = install();
    ASSERT_TRUE(offline) << offline.error().debug();
    // With the build already complete, an unreachable service still lets the install finish from
    // the recorded index, touching no files and leaving installed.json as it was.
    EXPECT_EQ(phases(from), (std::vector<std::string>{"manifest", "done"}));
    EXPECT_EQ(installed(), before);

    // With the executable gone there is nothing to restore it from offline, so the install fails
    // with a network error.
    fs::remove(root() / "builds/stable/1.0.0/qelm");
    from = app.handle->events().size();
    auto gone = install();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), Kind::network);
    EXPECT_EQ(phases(from), (std::vector<std::string>{"manifest", "failed"}));
}

TEST_F(Install, RefusedBeforeAnyDownload) {
    struct Case {
        // name is the trace label, arrange sets up the bad input, message the expected display
        // text.
        const char* name;
        std::function<void()> arrange;
        std::string message;
        // Refused on the profile alone, before the install's lock is taken: no event, no lock file.
        bool before_lock = false;
    };
    // The default profile's file changed by hand, as the editor would never write it.
    auto edit_default = [&](const char* key, const char* value) {
        // A change that alters nothing stores the default profile's file if it does not exist yet,
        // so it can be edited as raw JSON below.
        ASSERT_TRUE(profiles::change_profile(st->profiles, "default", [](auto&) {}));  // stored when missing
        auto file = st->paths.profiles_dir / "default.json";
        auto v = json::parse(test::TempDir::read(file)).value();
        v[key] = value;
        // Written directly, past the profile checks, as a hand edit would be.
        fsutil::write_json_atomic(file, v, fsutil::max_document_bytes).value();
    };
    const Case cases[] = {
        {"unsafe path",
         [&] {
             // A path climbing out of the build folder is refused while the manifest is checked.
             publish("1.0.0", {{"../evil", "x"}, {"qelm", "q", true}});
         },
         "Integrity check failed: unsafe path in manifest: ../evil"},
        {"one path listed twice with two contents",
         [&] {
             // A backslash form of a path already listed counts as a duplicate.
             publish("1.0.0", {{"qelm", "q", true}, {"lib/core.jar", "one"}, {"lib\\core.jar", "two"}});
         },
         "Integrity check failed: duplicate path in manifest: lib\\core.jar"},
        {"a file listed inside another",
         [&] {
             // A path under a file already listed is reported as a duplicate too, at any depth.
             publish("1.0.0", {{"qelm", "q", true}, {"lib/core.jar", "one"}, {"lib/core.jar/inner", "two"}});
         },
         "Integrity check failed: duplicate path in manifest: lib/core.jar/inner"},
        {"a file listed two levels inside another",
         [&] {
             publish("1.0.0", {{"qelm", "q", true}, {"lib/core.jar", "one"}, {"lib/core.jar/inner/deep", "two"}});
         },
         "Integrity check failed: duplicate path in manifest: lib/core.jar/inner/deep"},
        {"no account",
         [&] {
             // Publishes a good release again and removes every account of the current mode.
             publish("1.0.0", v1);
             for (const auto& a : microsoft::accounts_for_mode(*st, false))
                 ASSERT_TRUE(microsoft::remove_account(*st, false, a.uuid));
         },
         "Add a Minecraft account first"},
        {"edited Minecraft version \".\"", [&] { edit_default("minecraft_version", "."); }, "Invalid Minecraft version",
         true},
        {"edited Minecraft version \"..\"", [&] { edit_default("minecraft_version", ".."); },
         "Invalid Minecraft version", true},
        {"edited channel", [&] { edit_default("channel", "../.."); }, "Unknown build channel", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        service.clear_log();
        // The lock file is removed so its presence afterwards shows whether the lock was taken.
        fs::remove(root() / ".qelm-install.lock");
        std::size_t from = app.handle->events().size();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
        // Refusals after the lock report manifest then failed; refusals on the profile alone
        // report nothing.
        const std::vector<std::string> reported =
            c.before_lock ? std::vector<std::string>{} : std::vector<std::string>{"manifest", "failed"};
        EXPECT_EQ(phases(from), reported);
        EXPECT_EQ(fs::exists(root() / ".qelm-install.lock"), !c.before_lock);
        // No refusal gets as far as the version manifest.
        EXPECT_EQ(service.count("GET", std::string(mojang::version_manifest_path)), 0u);
        EXPECT_TRUE(!fs::exists(root() / "builds") || fs::is_empty(root() / "builds")) << "nothing under builds";
        EXPECT_FALSE(fs::exists(root() / "installed.json"));
    }
}

TEST_F(Install, WhatIsPlantedWhereItWritesIsNeitherFollowedNorWaitedOn) {
    // Each place the install writes, reads or resumes, under the data root.
    const char* const places[] = {
        "shared/versions/26.3/client.jar.part",
        "builds/stable/1.0.0/lib/core.jar.part",
        "shared/versions/26.3/26.3.json",
        "shared/assets/indexes/26.json",
        "shared/runtimes/all.json",
        "shared/runtimes/java-runtime-gamma.json",
        "shared/runtimes/java-runtime-gamma/.qelm-runtime",
        "shared/versions/26.3/resources/.extracted",
        ".qelm-install.lock",
    };
    // outside holds "keep"; a planted kind may be a link to it or a second hard link of it.
    test::TempDir elsewhere;
    const fs::path outside = elsewhere.write("outside", "keep");
    for (const char* place : places) {
        for (const auto& kind : test::planted_kinds) {
            SCOPED_TRACE(fmt::format("{} at {}", kind.what, place));
            // Each case starts without shared, builds or installed.json, so the install runs in
            // full past the planted path.
            for (const char* dir : {"shared", "builds"}) fs::remove_all(root() / dir);
            fs::remove(root() / "installed.json");
            const fs::path at = root() / place;
            fs::create_directories(at.parent_path());
            // Removed first so the plant takes an empty spot.
            fs::remove(at);
            kind.plant(at, outside);
            auto r = install();
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(test::TempDir::read(outside), "keep");
            // Afterwards the path is either a regular file or absent.
            auto now = fs::symlink_status(at).type();
            EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found) << static_cast<int>(now);
            // A lock file is used as it stands, a second link and all: nothing is written into it.
            const bool lock_as_it_stands =
                std::string_view(place) == ".qelm-install.lock" && std::string_view(kind.what) == "hard link";
            // Only a hard-linked lock file still shares outside's inode after the install, giving
            // a count of two; everywhere else outside is left with its single link.
            EXPECT_EQ(fs::hard_link_count(outside), lock_as_it_stands ? 2u : 1u);
            EXPECT_EQ(test::TempDir::read(root() / "shared/versions/26.3/client.jar"), mirror.client_jar);
            // A second install over the result must also succeed.
            auto again = install();
            ASSERT_TRUE(again) << again.error().debug();
        }
    }
}

TEST_F(Install, AFolderLinkBeneathTheDataRootIsReplacedNeverFollowed) {
    // Each folder of the launcher's own the install writes in, and the prune's own root.
    const std::string objects = "shared/assets/objects/" + mirror.objects.begin()->first.substr(0, 2);
    const std::string places[] = {
        "builds/stable",
        "builds/stable/1.0.0",
        "builds/stable/1.0.0/lib",
        "shared",
        "shared/versions",
        "shared/versions/26.3",
        "shared/versions/26.3/resources",
        objects,
        "shared/assets/indexes",
        "shared/runtimes",
        "shared/runtimes/java-runtime-gamma",
        "shared/runtimes/java-runtime-gamma/bin",
        "shared/servers/26.3",
    };
    test::TempDir elsewhere;
    const fs::path outside = elsewhere / "outside";
    // What a pruned version folder, a build file, a downloaded file and a runtime file would meet.
    for (const char* rel : {"important/sub/data.txt", "0.0.1/qelm", "lib/core.jar", "client.jar", "java", "26.json"})
        elsewhere.write(fmt::format("outside/{}", rel), "keep");
    // The outside tree holds names a pruned version, a build file, a download and a runtime file
    // would meet if a link were followed.
    const std::string before = test::tree_snapshot(outside);
    for (const auto& place : places) {
        SCOPED_TRACE(place);
        for (const char* dir : {"shared", "builds"}) fs::remove_all(root() / dir);
        fs::remove(root() / "installed.json");
        const fs::path at = root() / place;
        fs::create_directories(at.parent_path());
        // Each place in turn becomes a link to the outside folder before a fresh install.
        fs::create_directory_symlink(outside, at);
        auto r = install();
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(test::tree_snapshot(outside), before);
        // The link has been replaced by a real folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        EXPECT_EQ(test::TempDir::read(root() / "builds/stable/1.0.0/lib/core.jar"), "core v1");
        EXPECT_EQ(test::TempDir::read(root() / "shared/versions/26.3/client.jar"), mirror.client_jar);
        // A verify over the result must not write through anything either.
        auto again = install(true);
        ASSERT_TRUE(again) << again.error().debug();
        EXPECT_EQ(test::tree_snapshot(outside), before);
    }
}

TEST_F(Install, AFolderWhereABuildFileBelongsIsReplacedByTheFile) {
    // Before any install, then over an installed build, then when verifying it.
    const fs::path core = root() / "builds/stable/1.0.0/lib/core.jar";
    // Three passes: before any install, over an installed build, and with verify.
    for (bool verify : {false, false, true}) {
        SCOPED_TRACE(verify ? "verify" : "install");
        // On the first pass there is nothing to remove; later passes remove the file just
        // installed.
        fs::remove(core);
        // A folder with content where the file belongs.
        fs::create_directories(core / "inner");
        fsutil::write_file(core / "inner/file", "planted").value();
        auto r = install(verify);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(test::TempDir::read(core), "core v1");
    }
}

TEST_F(Install, WhatStandsWhereASharedFileBelongsIsRepairedByInstallVerifyAndLaunch) {
    // The first object hash in the mirror; its path under objects is built the way the install
    // stores it.
    const std::string object = mirror.objects.begin()->first;
    const char* const runtime = "shared/runtimes/java-runtime-gamma";
    const std::string places[] = {
        "installed.json",
        "shared/versions/26.3/client.jar",
        "shared/versions/26.3/26.3.json",
        "shared/assets/indexes/26.json",
        fmt::format("shared/assets/objects/{}/{}", object.substr(0, 2), object),
        "shared/servers/26.3/server.jar",
        fmt::format("{}/bin/java", runtime),
        fmt::format("{}/.qelm-runtime", runtime),
        "shared/versions/26.3/resources/.extracted",
        ".qelm-install.lock",
    };
    test::TempDir elsewhere;
    const fs::path outside = elsewhere / "outside";
    elsewhere.write("outside/inner/file", "keep");
    const std::string before = test::tree_snapshot(outside);
    // Three kinds stand where a file belongs: a folder holding a file, a link to the outside
    // folder, and a named pipe.
    const std::pair<const char*, void (*)(const fs::path&, const fs::path&)> kinds[] = {
        {"folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directories(at / "inner");
             fsutil::write_file(at / "inner/file", "planted").value();
         }},
        {"link to a folder",
         [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); }},
        {"pipe", [](const fs::path& at, const fs::path&) { test::make_pipe(at); }},
    };
    // Turns an install result into a Status so all three runs share one type.
    auto status = [](const Result<json::Value>& r) -> Status {
        if (!r) return fail(r.error());
        return {};
    };
    const std::pair<const char*, std::function<Status()>> runs[] = {
        {"install", [&] { return status(install(false)); }},
        {"verify", [&] { return status(install(true)); }},
        {"launch",
         [&]() -> Status {
             // A launch with default options has to repair the shared files itself before starting
             // the game, which is then run to its end.
             auto id = TRY(launch::game_launch(*st, "default", {}));
             auto end = test::game_end_settled(*app.handle, *st, id);
             EXPECT_EQ(end["state"], "exited") << json::write(end);
             return {};
         }},
    };
    // Counts the entries in the data root whose names start with installed.json.bad-, where a
    // damaged index is kept aside.
    auto kept_aside = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(root()))
            n += e.path().filename().native().starts_with("installed.json.bad-");
        return n;
    };
    // The repairs below start from a complete install.
    ASSERT_TRUE(install());
    for (const auto& place : places) {
        for (const auto& [kind, plant] : kinds) {
            for (const auto& [run_name, run] : runs) {
                SCOPED_TRACE(fmt::format("{} at {}, then {}", kind, place, run_name));
                const fs::path at = root() / place;
                // remove_all clears whatever the last round left, removing a link without its
                // target.
                fs::remove_all(at);
                fs::create_directories(at.parent_path());
                plant(at, outside);
                const std::size_t aside = kept_aside();
                auto r = run();
                ASSERT_TRUE(r) << r.error().debug();
                // Every run leaves a regular file at the place, whatever was planted.
                EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
                EXPECT_EQ(test::tree_snapshot(outside), before);
                // A damaged index is moved aside rather than deleted, one new entry per run.
                if (place == "installed.json") {
                    EXPECT_EQ(kept_aside(), aside + 1) << "kept aside as damaged";
                }
                // The rebuilt index still records the runtime and the server jar.
                auto b = InstalledIndex::from_json(installed()).value().channels.at("stable");
                EXPECT_EQ(b.java, root() / runtime / "bin/java");
                EXPECT_EQ(b.server_jar, root() / "shared/servers/26.3/server.jar");
                EXPECT_EQ(test::TempDir::read(root() / "shared/versions/26.3/client.jar"), mirror.client_jar);
                EXPECT_EQ(test::TempDir::read(root() / "shared/versions/26.3/resources/.extracted"),
                          "2:" + crypto::sha1_hex(mirror.client_jar));
            }
        }
    }
    // A folder kept aside keeps what it held.
    bool found = false;
    // A kept-aside folder retains the file planted in it.
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().native().starts_with("installed.json.bad-") && fs::is_directory(e.symlink_status()))
            found = found || test::TempDir::read(e.path() / "inner/file") == "planted";
    EXPECT_TRUE(found);
}

TEST_F(Install, AVerifyRestoresExtractedResourcesTheMarkerStillVouchesFor) {
    ASSERT_TRUE(install());
    const fs::path resources = root() / "shared/versions/26.3/resources";
    const fs::path lang = resources / "assets/minecraft/lang/en_us.json";
    // The resources folder's inode before and after a verify shows whether the folder was made
    // anew.
    struct stat before {};
    ASSERT_EQ(::stat(resources.c_str(), &before), 0);
    ASSERT_TRUE(install(true));
    struct stat after {};
    ASSERT_EQ(::stat(resources.c_str(), &after), 0);
    // Same inode: a verify over intact resources keeps the folder.
    EXPECT_EQ(after.st_ino, before.st_ino) << "intact resources are not extracted again";

    // Removes one file and a whole subfolder while the marker stays.
    fs::remove(lang);
    fs::remove_all(resources / "data");
    ASSERT_TRUE(install(false));
    EXPECT_FALSE(fs::exists(lang)) << "without verify the marker is trusted";
    ASSERT_TRUE(install(true));
    // After verify, exactly the entries the client jar gives, each with its content, plus the
    // marker.
    std::map<std::string, std::string> expected;
    for (const auto& name : mirror.kept_entries) expected[name] = "kept " + name;
    expected[".extracted"] = "2:" + crypto::sha1_hex(mirror.client_jar);
    EXPECT_EQ(tree(resources), expected);
}

// Over its cap, or within it but too large to read (its tree would pass the JSON reader's
// budget: empty texts, each at least a list's slot and a text's own place, 64 bytes).
TEST_F(Install, AMetadataDocumentOverItsCapIsRefused) {
    // One byte over 64 MiB (64 << 20).
    const std::string huge((64u << 20) + 1, ' ');
    // Empty strings, one more than max_tree_bytes / 64: at 64 bytes each in the reader's tree,
    // they pass its budget by one entry.
    std::string unreadable = "[";
    for (std::uint64_t i = 0; i <= json::max_tree_bytes / 64; ++i) unreadable += i ? R"(,"")" : R"("")";
    unreadable += "]";
    struct Row {
        const char* document;
        std::string path;
        std::function<void()> restore;
    };
    // Returns a call that sets the reply, so it serves both to plant a bad body now and as a row's
    // restore.
    auto serve = [&](const std::string& path, const std::string& body) {
        return [this, path, body] { service.reply("GET", path, 200, body, {{"Content-Type", "application/json"}}); };
    };
    const Row rows[] = {
        {"release manifest", "/releases/stable/manifest", [&] { publish("1.0.0", v1); }},
        {"version manifest", std::string(mojang::version_manifest_path),
         serve(std::string(mojang::version_manifest_path), mirror.manifest)},
        {"asset index", test::MojangMirror::asset_index_path,
         serve(test::MojangMirror::asset_index_path, mirror.asset_index)},
    };
    for (const auto& row : rows) {
        // The asset index is checked against its digest before it is read.
        const bool checked = row.path == test::MojangMirror::asset_index_path;
        // "with its length" sends a body one byte over the cap, "endless" a body that keeps
        // coming, and "past the reader's budget" a document under the cap too large to read.
        for (const char* form : {"with its length", "endless", "past the reader's budget"}) {
            SCOPED_TRACE(::testing::Message() << row.document << ", " << form);
            if (form == std::string_view("endless")) service.flood("GET", row.path);
            else if (form == std::string_view("with its length")) serve(row.path, huge)();
            else if (!checked) serve(row.path, unreadable)();
            else continue;
            auto r = install();
            ASSERT_FALSE(r);
            // All three forms end in the same error, and nothing is recorded.
            EXPECT_EQ(r.error(), AppError::internal("unexpected response from server: answer too large"));
            EXPECT_FALSE(fs::exists(root() / "installed.json"));
            // Restores the good document before the next form.
            row.restore();
        }
    }
    // With every document restored, the install goes through.
    ASSERT_TRUE(install());
}

TEST_F(Install, APathListedTwiceAlikeIsFetchedOnce) {
    auto twice = v1;
    // Adds core.jar a second time with the same content.
    twice.push_back(v1[1]);
    publish("1.0.0", twice);
    auto r = install();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(service.count("GET", "/files/1.0.0/lib/core.jar"), 1u);
    EXPECT_EQ(test::TempDir::read(root() / "builds/stable/1.0.0/lib/core.jar"), "core v1");
    // No part file is left over from the repeated entry.
    EXPECT_FALSE(fs::exists(root() / "builds/stable/1.0.0/lib/core.jar.part"));
}

TEST_F(Install, TheCurrentModesFirstAccountStandsInForASelectionOfTheOtherMode) {
    // An account of the other mode, selected in the settings.
    McAccount mock_account{"mock-uuid", "Mocky", std::nullopt, 0, false, true};
    ASSERT_TRUE(microsoft::upsert_account(*st, mock_account));
    ASSERT_TRUE(lib::update_settings(*st, [](LauncherSettings& s) { s.selected_account = "mock-uuid"; }));
    // The install still finds an account: the current mode's first one.
    auto r = install();
    ASSERT_TRUE(r) << r.error().debug();
}

TEST_F(Install, AFailingSingleplayerStepKeepsOnlyWhatStillExists) {
    ASSERT_TRUE(install());
    // Removes the server jar and the runtime index, makes the index answer 404 and publishes
    // 2.0.0, so the singleplayer step fails on a new install.
    fs::remove(root() / "shared/servers/26.3/server.jar");
    fs::remove(root() / "shared/runtimes/all.json");
    service.reply("GET", std::string(installer::runtime::index_path), 404);
    publish("2.0.0", v1);
    testing::internal::CaptureStderr();
    auto r = install();
    std::string err = testing::internal::GetCapturedStderr();
    // That failure does not fail the install; it only writes one line to standard error.
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(err,
              "[installer] singleplayer files unavailable: Can't reach the Qelm servers (HTTP status 404 Not Found)\n");
    EXPECT_EQ(phases().back(), "done");
    auto b = InstalledIndex::from_json(installed()).value().channels.at("stable");
    EXPECT_EQ(b.version, "2.0.0");
    // The runtime's files still exist, so java stays recorded; the server jar's file is gone, so
    // it is dropped.
    EXPECT_EQ(b.java, root() / "shared/runtimes/java-runtime-gamma/bin/java");
    EXPECT_EQ(b.server_jar, std::nullopt) << "its file is gone";
}

TEST_F(Install, OneAtATimeAndCancelInEitherBatch) {
    // One slow file in each batch: a build file, downloaded in the downloading phase, and the
    // server jar, in the runtime phase.
    for (const char* slow : {"/files/1.0.0/lib/core.jar", test::MojangMirror::server_jar_path}) {
        SCOPED_TRACE(slow);
        const bool build_file = std::string(slow).starts_with("/files");
        std::string body = build_file ? "core v1" : mirror.server_jar;
        const fs::path part =
            root() / (build_file ? "builds/stable/1.0.0/lib/core.jar.part" : "shared/servers/26.3/server.jar.part");
        // The slow file stalls for 20 seconds after 3 bytes, once, leaving time to try a second
        // install and cancel.
        service.serve_file(slow, {.body = body, .stall_at = 3, .stall = 20s, .stall_times = 1});
        // Removed so the server jar has to be fetched on every pass.
        fs::remove(root() / "shared/servers/26.3/server.jar");
        // The index before, to show a cancelled install leaves it as it was.
        const std::string before = fs::exists(root() / "installed.json") ? installed() : "";
        const std::size_t from = app.handle->events().size();
        // The first install runs on its own thread so this one can act while it is stalled.
        auto running = std::async(std::launch::async, [&] { return install(); });
        const std::string phase = build_file ? "downloading" : "runtime";
        ASSERT_TRUE(app.handle->wait_for_event(
            [&](const auto& e) { return e.name == "install://progress" && e.payload["phase"] == phase; }, from, 10s));
        // The first install holds the lock, and the slow file's first bytes are on disk.
        ASSERT_TRUE(test::eventually([&] {
            std::error_code ec;
            return fs::file_size(part, ec) == 3 && !ec;
        }));
        // A second install is refused while the first holds the lock.
        auto second = install();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().display(), "Another download is already running");
        auto seen = phases(from);
        // The refused call reported no phase of its own.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "manifest"), 1) << "the refused call sent nothing";
        ASSERT_TRUE(commands::game::game_cancel_install(*st));
        auto r = running.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Cancelled");
        EXPECT_EQ(app.handle->events().back().payload["phase"], "cancelled");
        // Cancelled, the install leaves installed.json as it was.
        EXPECT_EQ(fs::exists(root() / "installed.json") ? installed() : "", before);
        // Resumed next time from where the cancelled transfer stopped.
        ASSERT_TRUE(install()) << slow;
        // The resumed transfer asks for the rest from byte 3 on.
        auto ranges = service.ranges(slow);
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges.back(), "bytes=3-");
    }
}

}  // namespace
}  // namespace qelm::installer
