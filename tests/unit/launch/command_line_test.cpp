// What a real game is told: the argument list, the environment and the interface variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"
#include "systems/launch/command_line.hpp"

namespace qelm::launch {
namespace {

namespace fs = std::filesystem;

// Bundles one fixed profile, build and pair of paths so each test changes only the field it checks
// and then calls args or env. Every test and every row builds a fresh instance, so no change
// carries over.
struct GameInputs {
    // Starts from the default profile so the plain-profile test can expect no fullscreen, quick
    // join or extra arguments; only the id is set.
    profiles::Profile profile = [] {
        auto p = profiles::Profile::make_default();
        p.id = "p1";
        return p;
    }();
    // Sets every build field the argument and environment tests read; the channel "beta" is what
    // the expected "--versionType qelm-beta" pair is matched against.
    installer::InstalledBuild build = [] {
        installer::InstalledBuild b;
        b.channel = "beta";
        b.version = "0.3.0";
        b.minecraft_version = "26.3";
        b.asset_index = "26";
        b.dir = "/data/builds/beta";
        b.executable = "qelm-client";
        b.resources_dir = "/data/shared/versions/26.3/resources";
        return b;
    }();
    fs::path game_dir = "/home/p/.qelmclient";
    fs::path assets = "/data/shared/assets";

    // Passes a fixed name, uuid and token so the expected lists can quote them literally.
    Result<std::vector<std::string>> args() const {
        return game_arguments({profile, build, game_dir, assets, "Steve", "uuid-1", "tok"});
    }
    // The handoff value is captured by value in a lambda, so the environment builder receives it
    // through a supplier. The interface variant defaults to "qelm".
    std::vector<std::string> env(std::vector<std::string> inherited, std::optional<std::string> handoff = {},
                                 std::string_view ui = "qelm") const {
        return game_environment(std::move(inherited), {profile, build, "https://api.qelm.example", ui,
                                                       [handoff] { return handoff; }});
    }
};

// Matches NAME=value by the exact name. The '=' check at name.size() keeps "QELM_UI" from matching
// a longer name with the same start. Only the first match is returned, and nullopt means the
// variable is absent, which lets tests assert a removal.
std::optional<std::string> var(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=') return e.substr(name.size() + 1);
    return std::nullopt;
}

// Pins the whole list and its order: ten flag-value pairs, 20 entries, which is the offset the
// next test slices at.
TEST(GameArguments, APlainProfileGivesExactlyTheTwentyArguments) {
    GameInputs in;
    auto args = in.args();
    ASSERT_TRUE(args);
    std::vector<std::string> want{
        "--username", "Steve", "--uuid", "uuid-1", "--accessToken", "tok", "--version", "26.3", "--gameDir",
        "/home/p/.qelmclient", "--assetsDir", "/data/shared/assets", "--assetIndex", "26", "--width", "1280",
        "--height", "720", "--versionType", "qelm-beta",
    };
    EXPECT_EQ(*args, want);
}

// The extra arguments are split shell-style: double or single quotes group "a b" and "c d" into
// one argument each, and the quotes themselves are dropped.
TEST(GameArguments, FullscreenQuickJoinAndExtraArgumentsFollowInOrder) {
    GameInputs in;
    in.profile.fullscreen = true;
    in.profile.quick_join = "play.example.org:25565";
    in.profile.extra_args = R"(--demo "a b" 'c d')";
    auto args = in.args();
    ASSERT_TRUE(args);
    // Skips the 20 fixed arguments so only the optional tail is compared, in the order fullscreen,
    // quick join, extra arguments.
    std::vector<std::string> tail(args->begin() + 20, args->end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--fullscreen", "--quickPlayMultiplayer", "play.example.org:25565",
                                              "--demo", "a b", "c d"}));
}

// Each row must fail with kind invalid and exactly this text. Refusals cover an unclosed quote of
// either kind and quick-join values that start with a dash, contain a space or use port 0.
TEST(GameArguments, RefusalsNameTheFault) {
    struct Row {
        std::optional<std::string> quick_join;
        std::string extra;
        std::string message;
    } rows[] = {
        {std::nullopt, R"(--x "open)", "Unclosed \" in launch arguments"},
        {std::nullopt, "--x 'open", "Unclosed ' in launch arguments"},
        {"-x", "", "Invalid server address: -x"},
        {"--server=evil", "", "Invalid server address: --server=evil"},
        {"host name", "", "Invalid server address: host name"},
        {"host:0", "", "Invalid server address: host:0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        GameInputs in;
        in.profile.quick_join = r.quick_join;
        in.profile.extra_args = r.extra;
        auto args = in.args();
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error().kind(), AppError::Kind::invalid);
        EXPECT_EQ(args.error().text(), r.message);
    }
}

// Accepted forms are a name, an IPv4 address or a bracketed IPv6 address, each with an optional
// port. An empty host or port, port 65536, a second colon, a slash, an unclosed bracket and a
// leading dash are refused.
TEST(GameArguments, ServerAddresses) {
    for (std::string_view ok : {"play.example.org", "play.example.org:25565", "10.0.0.1:1", "[::1]:25565", "mc_1"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(is_server_address(ok));
    }
    for (std::string_view bad : {"", "-x", ":25565", "host:", "host:65536", "host:1:2", "a/b", "[::1", "h\xC3\xA9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_server_address(bad));
    }
}

// In the first call the inherited PATH survives, while the inherited QELM_HANDOFF_CODE, QELM_JAVA,
// QELM_SERVER_JAR and QELM_UI are each replaced or dropped. The java file is created, so QELM_JAVA
// is expected; the server jar never exists, so its variable is expected to be absent.
TEST(GameEnvironment, ChangesApplyInOrderAndInheritedSecretsNeverLeak) {
    test::TempDir dir;
    GameInputs in;
    in.build.java = dir.path() / "java";
    in.build.server_jar = dir.path() / "server.jar";  // never written
    // Creates an empty file at the java path; only its existence matters here.
    std::ofstream(*in.build.java) << "";
    std::vector<std::string> inherited{"PATH=/usr/bin", "QELM_HANDOFF_CODE=old", "QELM_JAVA=/old/java",
                                       "QELM_SERVER_JAR=/old/server.jar", "QELM_UI=x"};

    auto env = in.env(inherited);
    EXPECT_EQ(var(env, "PATH"), "/usr/bin");
    EXPECT_EQ(var(env, "QELM_LAUNCHER"), "0.1.19");
    EXPECT_EQ(var(env, "QELM_VANILLA_RESOURCES"), "/data/shared/versions/26.3/resources");
    EXPECT_EQ(var(env, "QELM_MAX_MEMORY_MB"), std::nullopt);
    EXPECT_EQ(var(env, "QELM_API_BASE"), "https://api.qelm.example");
    EXPECT_EQ(var(env, "QELM_HANDOFF_CODE"), std::nullopt);
    EXPECT_EQ(var(env, "QELM_NO_MODS"), "1");
    EXPECT_EQ(var(env, "QELM_UI"), "qelm");
    EXPECT_EQ(var(env, "QELM_JAVA"), in.build.java->string());
    EXPECT_EQ(var(env, "QELM_SERVER_JAR"), std::nullopt);
    // Because var returns only the first match, this count is what catches an added QELM_UI left
    // alongside the inherited one.
    EXPECT_EQ(std::ranges::count_if(env, [](const auto& e) { return e.starts_with("QELM_UI="); }), 1);

    // In the second call, memory, the modded variant and the profile's own variables change the
    // output. QELM_NO_MODS disappears, and the profile's QELM_UI "custom" wins over the "vanilla"
    // passed in.
    in.profile.memory_mb = 4096;
    in.profile.build_variant = profiles::BuildVariant::modded;
    in.profile.env = {{"QELM_UI", "custom"}, {"ZZ", "1"}};
    env = in.env(inherited, "code-1", "vanilla");
    EXPECT_EQ(var(env, "QELM_MAX_MEMORY_MB"), "4096");
    EXPECT_EQ(var(env, "QELM_HANDOFF_CODE"), "code-1");
    EXPECT_EQ(var(env, "QELM_NO_MODS"), std::nullopt);
    EXPECT_EQ(var(env, "QELM_UI"), "custom");
    EXPECT_EQ(var(env, "ZZ"), "1");
}

// In minecraft and realms only tovrik_-prefixed files are copied, and the vanilla grass.png keeps
// its content. The unprefixed qelm file en.json is copied too, a file already in the destination
// is kept, and the loose top-level file is skipped.
TEST(ReleaseAssets, OnlyPrefixedFilesOfTheGamesOwnFoldersAreCopied) {
    test::TempDir dir;
    fs::path src = dir / "build/resources/assets", dst = dir / "resources/assets";
    dir.write("build/resources/assets/minecraft/textures/tovrik_logo.png", "new");
    dir.write("build/resources/assets/minecraft/textures/grass.png", "replaced?");
    dir.write("build/resources/assets/realms/tovrik_r.json", "r");
    dir.write("build/resources/assets/qelm/lang/en.json", "en");
    dir.write("build/resources/assets/stray.txt", "not a folder");
    dir.write("resources/assets/minecraft/textures/grass.png", "vanilla");
    dir.write("resources/assets/qelm/kept.txt", "kept");
    merge_release_assets(src, dst);
    EXPECT_EQ(test::TempDir::read(dst / "minecraft/textures/tovrik_logo.png"), "new");
    EXPECT_EQ(test::TempDir::read(dst / "minecraft/textures/grass.png"), "vanilla");
    EXPECT_EQ(test::TempDir::read(dst / "realms/tovrik_r.json"), "r");
    EXPECT_EQ(test::TempDir::read(dst / "qelm/lang/en.json"), "en");
    EXPECT_EQ(test::TempDir::read(dst / "qelm/kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(dst / "stray.txt"));
    // A missing source folder must return without throwing, since an exception would fail the
    // test.
    merge_release_assets(dir / "missing", dst);  // nothing to merge, nothing said
}

// Only a profile value of exactly "vanilla" selects vanilla; "Vanilla" or an empty string gives
// "qelm". When the profile has no value, the settings value decides.
TEST(InterfaceVariant, OnlyExactlyVanillaIsVanilla) {
    GameInputs in;
    struct Row {
        std::optional<std::string> profile;
        std::string settings, want;
    } rows[] = {
        {std::nullopt, "vanilla", "vanilla"}, {std::nullopt, "qelm", "qelm"}, {"Vanilla", "vanilla", "qelm"},
        {"vanilla", "qelm", "vanilla"},       {"", "vanilla", "qelm"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings);
        // Reusing one input object is fine because ui_mode is overwritten on each row.
        in.profile.ui_mode = r.profile;
        EXPECT_EQ(interface_variant(in.profile, r.settings), r.want);
    }
}

}  // namespace
}  // namespace qelm::launch
