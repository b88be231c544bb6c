// The catalogue records, the version choice, and the catalogue commands' exact requests
// against a local fake service.
#include <gtest/gtest.h>

#include "commands/mods.hpp"
#include "platform/crypto.hpp"
#include "records/builds/index.hpp"
#include "support/failure.hpp"
#include "support/signing_key.hpp"
#include "unit/commands/service_fixture.hpp"
#include "workflows/mods/catalog.hpp"

namespace qelm::mods {
namespace {

using json::Value;

// Each pair is either an input and its expected re-serialised JSON, or an input and null when it
// must be refused. Comparing the written text checks which aliases are accepted as well as the
// canonical keys, their order and the defaults filled in.
template <class T>
void read_table(std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        auto r = json::read_text<T>(in);
        if (!want) {
            ASSERT_FALSE(r);
            // A refused input must report through display() with the "malformed data: " prefix.
            EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        // A round trip through to_value and write, so the expected text is the canonical form and
        // not the input.
        EXPECT_EQ(json::write(json::to_value(*r)), want);
    }
}

// The macros join by string-literal adjacency; META_OUT is how minimal metadata writes back: a
// null name, empty depends and breaks, and empty provides.
#define META R"("metadata":{"id":"my-mod","version":"1.0"})"
#define WIRE_BASE R"("version":"1.0","file_url":"https://h/a","sha256":"ab","size":3,)" META
#define META_OUT R"("metadata":{"id":"my-mod","version":"1.0","name":null,"depends":{},"breaks":{},"provides":[]})"

// Aliases map to main keys: created_at to published_at, changelog_md to changelog, url to
// file_url, and a single game_version text to a one-item game_versions. An unknown metadata key
// like schemaVersion is dropped. Nulls fall back to defaults. An empty or missing file_name
// becomes the default name, while " " is kept. A key given together with its alias, a repeated
// key, a wrong type, null metadata or version, and the array form are all refused.
TEST(CatalogRecords, VersionsReadStrictlyAndWriteUnderTheirMainKeys) {
    read_table<ModVersionWire>({
        {"{" WIRE_BASE "}",
         R"({"version":"1.0","channel":"","published_at":null,"changelog":"","file_url":"https://h/a",)"
         R"("file_name":"my-mod-1.0.qelmm","sha256":"ab","size":3,)" META_OUT R"(,"game_versions":[]})"},
        // The mock's spelling: every alias, and "game_version" as one text.
        {R"({"version":"2.0","channel":"beta","created_at":"2026-01-01T00:00:00Z","changelog_md":"- x","url":"mock://m/a/2.0",)"
         R"("sha256":"ab","size":3,"metadata":{"id":"a","version":"2.0","depends":{"b":">=1"},"schemaVersion":1},"game_version":"1.21.4"})",
         R"({"version":"2.0","channel":"beta","published_at":"2026-01-01T00:00:00Z","changelog":"- x","file_url":"mock://m/a/2.0",)"
         R"("file_name":"a-2.0.qelmm","sha256":"ab","size":3,"metadata":{"id":"a","version":"2.0","name":null,)"
         R"("depends":{"b":">=1"},"breaks":{},"provides":[]},"game_versions":["1.21.4"]})"},
        {"{" WIRE_BASE R"(,"channel":null,"changelog":null,"game_versions":null,"file_name":" "})",
         R"({"version":"1.0","channel":"","published_at":null,"changelog":"","file_url":"https://h/a",)"
         R"("file_name":" ","sha256":"ab","size":3,)" META_OUT R"(,"game_versions":[]})"},
        {"{" WIRE_BASE R"(,"file_name":"","game_versions":["1.20","1.21"]})",
         R"({"version":"1.0","channel":"","published_at":null,"changelog":"","file_url":"https://h/a",)"
         R"("file_name":"my-mod-1.0.qelmm","sha256":"ab","size":3,)" META_OUT R"(,"game_versions":["1.20","1.21"]})"},
        {"{" WIRE_BASE R"(,"url":"https://h/b"})", nullptr},              // a key with its alias
        {"{" WIRE_BASE R"(,"game_version":"1.21","game_versions":[]})", nullptr},
        {"{" WIRE_BASE R"(,"version":"1.1"})", nullptr},                    // a key given twice
        {"{" WIRE_BASE R"(,"game_versions":5})", nullptr},
        {R"({"version":"1.0","file_url":"https://h/a","sha256":"ab","size":3,"metadata":null})", nullptr},
        {R"({"version":null,"file_url":"https://h/a","sha256":"ab","size":3,)" META "}", nullptr},
        {R"(["1.0","","",""])", nullptr},  // no array form
    });
}

// Unknown keys like colour are ignored, and tags is an alias of categories, so giving both is
// refused. An object latest_version reduces to its version text, and any other shape becomes null.
// Downloads must be a non-negative number, and slug is required.
TEST(CatalogRecords, SummariesDetailsAndPages) {
    read_table<ModSummary>({
        {R"({"slug":"zoom","name":"Zoom","colour":"#fff"})",
         R"({"slug":"zoom","name":"Zoom","summary":"","author":"","icon_url":null,"downloads":0,)"
         R"("updated_at":null,"categories":[],"latest_version":null})"},
        {R"({"slug":"a","name":"A","summary":null,"author":"me","downloads":7,"tags":["hud"],"latest_version":"1.4.0"})",
         R"({"slug":"a","name":"A","summary":"","author":"me","icon_url":null,"downloads":7,)"
         R"("updated_at":null,"categories":["hud"],"latest_version":"1.4.0"})"},
        {R"({"slug":"a","name":"A","categories":null,"latest_version":{"version":"1.4.0","channel":"beta"}})",
         R"({"slug":"a","name":"A","summary":"","author":"","icon_url":null,"downloads":0,)"
         R"("updated_at":null,"categories":[],"latest_version":"1.4.0"})"},
        {R"({"slug":"a","name":"A","latest_version":{"version":2}})",
         R"({"slug":"a","name":"A","summary":"","author":"","icon_url":null,"downloads":0,)"
         R"("updated_at":null,"categories":[],"latest_version":null})"},
        {R"({"slug":"a","name":"A","latest_version":[1]})",
         R"({"slug":"a","name":"A","summary":"","author":"","icon_url":null,"downloads":0,)"
         R"("updated_at":null,"categories":[],"latest_version":null})"},
        {R"({"slug":"a","name":"A","downloads":null})", nullptr},
        {R"({"slug":"a","name":"A","downloads":-1})", nullptr},
        {R"({"slug":"a","name":"A","tags":[],"categories":[]})", nullptr},
        {R"({"name":"A"})", nullptr},
    });
    // description_md is an alias of description_markdown, so giving both is refused; homepage_url
    // does not appear in the written form.
    read_table<ModDetail>({
        {R"({"slug":"a","name":"A","description_md":"# A","license":"MIT","homepage_url":null})",
         R"({"slug":"a","name":"A","summary":"","author":"","icon_url":null,"downloads":0,"updated_at":null,)"
         R"("categories":[],"latest_version":null,"description_markdown":"# A","license":"MIT","source_url":null,)"
         R"("issues_url":null,"gallery":[]})"},
        {R"({"slug":"a","name":"A","description_md":"x","description_markdown":"y"})", nullptr},
        {R"(["a","A"])", nullptr},
    });
    // Items must be complete summaries (an item without a name fails), and total is required.
    read_table<ModPage>({
        {R"({"items":[],"page":3,"per_page":10,"total":61})", R"({"items":[],"page":3,"per_page":10,"total":61})"},
        {R"({"items":[{"slug":"a"}],"page":1,"per_page":1,"total":1})", nullptr},
        {R"({"items":[],"page":1,"per_page":1})", nullptr},
    });
}

TEST(CatalogVersions, DefaultFileNames) {
    ModVersionWire v;
    v.version = "1.0 beta/2";
    v.metadata.id = "my-mod";
    // Spaces and slashes in the version become underscores: "1.0 beta/2" gives
    // "my-mod-1.0_beta_2.qelmm".
    EXPECT_EQ(default_file_name(v), "my-mod-1.0_beta_2.qelmm");
    v.metadata.id = "";
    // An empty id falls back to the prefix "mod".
    EXPECT_EQ(default_file_name(v), "mod-1.0_beta_2.qelmm");
}

ModVersionWire ver(std::string version, std::string channel = "release", std::vector<std::string> games = {},
                   std::string tag = {}) {
    ModVersionWire v;
    v.version = std::move(version);
    v.channel = std::move(channel);
    v.game_versions = std::move(games);
    // The changelog carries the tag, which tells equal versions apart.
    v.changelog = std::move(tag);  // tells equal versions apart
    return v;
}

TEST(CatalogVersions, PickVersion) {
    struct Case {
        const char* name;
        std::vector<ModVersionWire> versions;
        Value requirement;
        std::optional<std::string> minecraft;
        std::optional<std::string> exact;
        std::optional<std::string> want;  // version, then "/" and the tag when there is one
    };
    // An exact version is matched textually and bypasses channel, requirement and Minecraft
    // checks. Without it, release channels beat the lower-case "beta" channel, while "Beta" and an
    // empty channel count as releases. If only pre-releases exist, the newest is chosen. The
    // Minecraft filter matches a listed game version text exactly, even "". Among equal versions,
    // the service's order decides.
    const std::vector<Case> cases = {
        {"exact 1.0 never takes 1.0.0", {ver("1.0.0")}, "*", {}, "1.0", {}},
        {"exact skips every other check", {ver("2.0-rc.1", "beta", {"1.19"}), ver("1.0")}, "<1", "1.21", "2.0-rc.1",
         "2.0-rc.1"},
        {"a release before a beta channel", {ver("2.0.0", "beta"), ver("1.9.0")}, "*", {}, {}, "1.9.0"},
        {"only pre-releases: the newest", {ver("2.0.0-rc.1"), ver("2.0.0-rc.2", "beta")}, "*", {}, {}, "2.0.0-rc.2"},
        {"Beta and ALPHA are release channels", {ver("2.0", "Beta"), ver("1.0")}, "*", {}, {}, "2.0"},
        {"an empty channel is a release", {ver("3.0", ""), ver("1.0")}, "*", {}, {}, "3.0"},
        {"Minecraft filter", {ver("3.0", "release", {"1.20"}), ver("2.0", "release", {"1.21"}), ver("1.0")}, "*",
         "1.21", {}, "2.0"},
        {"empty Minecraft text", {ver("3.0", "release", {"1.21"}), ver("2.0", "release", {""})}, "*", "", {}, "2.0"},
        {"requirement", {ver("2.1.0"), ver("1.9.0")}, "<2", {}, {}, "1.9.0"},
        {"nothing fits", {ver("2.1.0")}, ">=3", {}, {}, {}},
        {"service order kept for equal versions", {ver("1.0", "release", {}, "first"), ver("1.0.0", "release", {}, "second")},
         "*", {}, {}, "1.0/first"},
        {"a mixed list finishes", {ver("2"), ver("10"), ver("1a"), ver("v1"), ver("1.x")}, "*", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pick_version(c.versions, c.requirement, c.minecraft, c.exact);
        // Versions that parse poorly only need to produce some answer and terminate; which version
        // wins is not checked.
        if (std::string_view(c.name) == "a mixed list finishes") {
            ASSERT_TRUE(got);  // any of them; it must only finish
            continue;
        }
        if (!c.want) {
            // Streamed text is evaluated only on failure, which means got holds a value, so
            // reading got->version is valid there.
            EXPECT_FALSE(got) << got->version;
            continue;
        }
        ASSERT_TRUE(got);
        // Builds the "version/tag" form used in want, for example "1.0/first".
        std::string seen = got->version + (got->changelog.empty() ? "" : "/" + got->changelog);
        EXPECT_EQ(seen, *c.want);
    }
}

// Each step in turn: the profile's own version, the build under the channel's own key, and
// the channel's latest client release from the signed manifest of a local service.
TEST(CatalogVersions, TheMinecraftVersionAProfilesModsSupport) {
    test::FakeService service;
    test::SigningKey key;
    // The app talks to the fake service and trusts the test key's public key for signed release
    // manifests.
    test::TestApp app{
        {{"QELM_API_BASE", service.base()}, {"QELM_RELEASE_PUBKEY", crypto::base64_encode(key.raw_public_key())}}};
    auto st = app.start().value();
    Value releases = Value::array();
    Value files =
        Value::array({{{"path", "qelm"}, {"size", 1}, {"sha256", std::string(64, 'a')}, {"url", "https://cdn/q"}}});
    // The expected latest release is 26.3, which belongs to client 1.0.0 rather than the higher
    // 2.0.0.
    for (auto [version, mc] : {std::pair{"2.0.0", "26.2"}, {"1.0.0", "26.3"}})
        releases.push_back({{"product", "client"},
                            {"target", "linux"},
                            {"arch", "x86_64"},
                            {"version", version},
                            {"minecraft_version", mc},
                            {"files", files}});
    const std::string payload = json::write(Value{{"schema", 1}, {"channel", "stable"}, {"releases", releases}});
    service.reply("GET", "/releases/stable/manifest", 200, key.release_envelope(payload));
    // Saves an installed stable build with the given Minecraft version; once saved, it is used
    // instead of the manifest.
    auto install_unpinned = [&](std::string mc) {
        installer::InstalledBuild b;
        b.channel = "stable";
        b.version = "0.9.0";
        b.minecraft_version = std::move(mc);
        b.dir = b.resources_dir = st->paths.data_root / "builds";
        ASSERT_TRUE(installer::save_installed_build(st->paths.data_root, "stable", b, {}));
    };

    struct Row {
        const char* name;
        std::string channel;
        std::optional<std::string> pinned;
        std::function<void()> before;
        std::optional<std::string> want;
        std::size_t manifest_requests;
    } rows[] = {
        {"pinned", "stable", "1.21", {}, "1.21", 0},
        {"an empty pin is none: the latest release", "stable", "", {}, "26.3", 1},
        {"no manifest on the service", "beta", {}, {}, std::nullopt, 1},
        {"a manifest signed by another key",
         "stable",
         {},
         [&] { service.reply("GET", "/releases/stable/manifest", 200, test::SigningKey().release_envelope(payload)); },
         std::nullopt,
         1},
        {"the build under the channel's key", "stable", {}, [&] { install_unpinned("26.1"); }, "26.1", 0},
        {"even with an empty version", "stable", {}, [&] { install_unpinned(""); }, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before) r.before();
        // Clears the log so each row counts only its own manifest requests.
        service.clear_log();
        EXPECT_EQ(minecraft_version(*st, r.channel, r.pinned), r.want);
        EXPECT_EQ(service.count("GET", "/releases/" + r.channel + "/manifest"), r.manifest_requests);
    }
}

class CatalogCommands : public test::ServiceCommands {};

TEST_F(CatalogCommands, SearchQueriesAreSentExactly) {
    service.reply("GET", "/mods", 200, R"({"items":[],"page":1,"per_page":10,"total":0})");
    // q is trimmed and form-encoded (space as +, "é" as %C3%A9), and an all-space q is omitted.
    // category becomes tag untrimmed, and an empty one is omitted. newest maps to created, while
    // Name and relevance send no sort. page 0 becomes 1, per_page is capped at 50 and defaults to
    // 1. Null sort and category and unknown keys are accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "/mods?page=1&per_page=1"},
        {R"({"q":"mini map","category":"hud","sort":"newest","page":2,"per_page":20})",
         "/mods?q=mini+map&tag=hud&sort=created&page=2&per_page=20"},
        {R"({"q":"a&b=c/\u00e9"})", "/mods?q=a%26b%3Dc%2F%C3%A9&page=1&per_page=1"},
        {R"({"q":"  fps boost ","category":" hud ","sort":"updated"})", "/mods?q=fps+boost&tag=+hud+&sort=updated&page=1&per_page=1"},
        {R"({"q":"   ","category":"","sort":"Name","per_page":51})", "/mods?page=1&per_page=50"},
        {R"({"sort":"relevance","page":0,"per_page":4294967295})", "/mods?page=1&per_page=50"},
        {R"({"sort":null,"category":null,"extra":true})", "/mods?page=1&per_page=1"},
    };
    for (const auto& [query, target] : cases) {
        SCOPED_TRACE(query);
        service.clear_log();
        auto r = commands::mods::mods_search(*st, json::read_text<ModQuery>(query).value());
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->per_page, 10u);  // the service's value, not the request's
        auto req = only_request();
        EXPECT_EQ(req.target, target);
        // Searching is anonymous: no Authorization header is sent.
        EXPECT_FALSE(req.header("Authorization"));
    }
    // A null q and a negative page are refused when the query is read, before any request.
    EXPECT_FALSE(json::read_text<ModQuery>(R"({"q":null})"));
    EXPECT_FALSE(json::read_text<ModQuery>(R"({"page":-1})"));
}

TEST_F(CatalogCommands, SlugsAreOnePathSegmentAndNoTokenIsEverSent) {
    // The slug becomes one percent-encoded path segment: '/' as %2F and space as %20, not +.
    service.reply("GET", "/mods/a%2Fb%20c", 200, R"({"slug":"a/b c","name":"A"})");
    service.reply("GET", "/mods/a%2Fb%20c/versions", 200, "[]");
    auto detail = commands::mods::mod_detail(*st, "a/b c");
    ASSERT_TRUE(detail) << detail.error().debug();
    EXPECT_EQ(detail->slug, "a/b c");
    auto versions = commands::mods::mod_versions(*st, "a/b c");
    ASSERT_TRUE(versions) << versions.error().debug();
    EXPECT_TRUE(versions->empty());
    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/mods/a%2Fb%20c");
    EXPECT_EQ(log[1].target, "/mods/a%2Fb%20c/versions");
    for (const auto& req : log) EXPECT_FALSE(req.header("Authorization"));

    // A 401 stays the service's answer: no refresh, no sign-out.
    service.clear_log();
    // A 401 is returned as an api error after exactly one request, with no refresh call and with
    // the session still in place.
    service.reply("GET", "/mods/x/versions", 401, R"({"code":"unauthorized"})");
    auto refused = commands::mods::mod_versions(*st, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::api);
    EXPECT_EQ(refused.error().status(), 401);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.count("POST", "/auth/refresh"), 0u);
    EXPECT_TRUE(st->api->has_session());

    service.reply("GET", "/mods/gone", 404, R"({"code":"not_found"})");
    auto gone = commands::mods::mod_detail(*st, "gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status(), 404);
    // Trailing text after the JSON object makes the reply malformed data even though the object
    // itself is valid.
    service.reply("GET", "/mods/odd", 200, R"({"slug":"odd","name":"Odd"} x)");
    EXPECT_TRUE(test::error_of(commands::mods::mod_detail(*st, "odd"), &AppError::display)
                    .value_or("")
                    .starts_with("malformed data: "));
}

}  // namespace
}  // namespace qelm::mods
