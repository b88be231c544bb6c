/*
 * Tests prepare_minecraft, which finds a Minecraft version through a version manifest, fetches and
 * caches the version document and asset index, and returns a plan of asset objects followed by the
 * client jar. A FakeService wrapped by a MojangMirror serves these documents. The fixture gives
 * each test its own data paths under a temporary home and an HTTP client that allows plain http.
 * The tests cover cache reuse, fetching again after the cache is altered, an offline fallback that
 * prints a notice to stderr, error kinds and texts, and the parsers for the version document, the
 * asset index and the manifest.
 */
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/fake_service.hpp"
#include "support/mojang_mirror.hpp"
#include "support/temp_dir.hpp"
#include "systems/installer/mojang.hpp"

namespace qelm::installer::mojang {
namespace {

namespace fs = std::filesystem;

// https_only is turned off so the plain-http fake service can be reached. value() assumes client
// creation succeeds.
std::shared_ptr<http::Client> plain_client() {
    http::Options o;
    o.https_only = false;
    return http::Client::create(o).value();
}

struct MinecraftStep : ::testing::Test {
    test::FakeService service;
    test::MojangMirror mirror{service};
    test::OwnTempDir home;
    DataPaths paths = DataPaths::build(home / "app", home / "data", home / "data-home");
    std::shared_ptr<http::Client> client = plain_client();

    // Defaults to version 26.3 and the mirror's endpoints. A given Endpoints replaces the mirror's
    // for that run only.
    Result<MinecraftPlan> run(std::string_view version = "26.3", const Endpoints* endpoints = nullptr) {
        return prepare_minecraft(*client, paths, endpoints ? *endpoints : mirror.endpoints(), version);
    }
    fs::path cached_doc() const { return paths.versions_dir / "26.3" / "26.3.json"; }
    // The index cache file is named by the asset index id, which the plan below reports as "26".
    fs::path cached_index() const { return paths.assets_dir / "indexes" / "26.json"; }
    // Only mojang_meta is pointed at a closed local port. The other endpoints stay on the mirror,
    // so the asset index host still answers.
    Endpoints unreachable() const {
        Endpoints e = mirror.endpoints();
        e.mojang_meta = "http://127.0.0.1:" + std::to_string(test::closed_port());
        return e;
    }
};

TEST_F(MinecraftStep, PlansEachValidObjectOnceThenTheClientJarAndCachesTheDocuments) {
    auto plan = run();
    ASSERT_TRUE(plan) << plan.error().debug();
    // One plan item for each mirror object, plus the client jar as the last item.
    ASSERT_EQ(plan->items.size(), mirror.objects.size() + 1);
    for (std::size_t i = 0; i + 1 < plan->items.size(); ++i) {
        const auto& item = plan->items[i];
        SCOPED_TRACE(item.expected_hash);
        ASSERT_TRUE(mirror.objects.contains(item.expected_hash));
        EXPECT_EQ(item.hash_kind, HashKind::Sha1);
        // Both the URL and the target path put each object under a directory named by the first
        // two characters of its hash.
        EXPECT_EQ(item.url, mirror.base + "/" + item.expected_hash.substr(0, 2) + "/" + item.expected_hash);
        EXPECT_EQ(item.target, paths.assets_dir / "objects" / item.expected_hash.substr(0, 2) / item.expected_hash);
        EXPECT_TRUE(item.trust_existing);
    }
    const auto& jar = plan->items.back();
    EXPECT_EQ(jar.target, paths.versions_dir / "26.3" / "client.jar");
    EXPECT_EQ(jar.expected_hash, crypto::sha1_hex(mirror.client_jar));
    EXPECT_EQ(jar.size, mirror.client_jar.size());
    EXPECT_FALSE(jar.trust_existing);
    EXPECT_EQ(plan->asset_index, "26");
    EXPECT_EQ(plan->client_sha1, crypto::sha1_hex(mirror.client_jar));
    EXPECT_EQ(plan->resources_dir, paths.versions_dir / "26.3" / "resources");
    EXPECT_EQ(plan->java_component, "java-runtime-gamma");
    ASSERT_TRUE(plan->server);
    EXPECT_EQ(plan->server->sha1, crypto::sha1_hex(mirror.server_jar));
    // Both documents are cached byte for byte as they were served.
    EXPECT_EQ(test::TempDir::read(cached_doc()), mirror.version_json);
    EXPECT_EQ(test::TempDir::read(cached_index()), mirror.asset_index);

    // Again: only the version manifest is asked for.
    service.clear_log();
    // The cached version document and asset index satisfy the second run, so the only request
    // logged is for the version manifest.
    ASSERT_TRUE(run());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path(), version_manifest_path);
}

TEST_F(MinecraftStep, AnAlteredCacheIsFetchedAgainAndAWrongDownloadIsNeverCached) {
    ASSERT_TRUE(run());
    // Overwrites the cached version document with other JSON. The next run replaces it with the
    // served copy instead of using it.
    home.write(fs::relative(cached_doc(), home.path()).string(), "{\"tampered\": true}");
    ASSERT_TRUE(run());
    EXPECT_EQ(test::TempDir::read(cached_doc()), mirror.version_json);

    fs::remove(cached_index());
    // Serves an asset index whose body does not match its checksum. The error names the full URL,
    // and the body is not written to the cache.
    service.reply("GET", test::MojangMirror::asset_index_path, 200, "{\"objects\": {}}");
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Integrity check failed: " + mirror.base + test::MojangMirror::asset_index_path +
                  " does not match Mojang's checksum");
    EXPECT_FALSE(fs::exists(cached_index()));
}

TEST_F(MinecraftStep, WithoutTheManifestTheCachedDocumentIsUsedWithANotice) {
    ASSERT_TRUE(run());
    // With only the manifest host unreachable, the version document cached by the first run is
    // used, and the notice names the host as 127.0.0.1.
    const Endpoints offline = unreachable();
    ::testing::internal::CaptureStderr();
    auto plan = run("26.3", &offline);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(plan) << plan.error().debug();
    EXPECT_TRUE(err.starts_with("[installer] 127.0.0.1 unreachable (")) << "the host's address, whole: " << err;
    EXPECT_TRUE(err.ends_with("); using cached version json\n")) << err;
    EXPECT_EQ(plan->items.size(), mirror.objects.size() + 1);

    // The asset index still needs its own host (or a matching cache).
    fs::remove(cached_index());
    // With the index removed from the cache and its host answering 503, nothing can stand in for
    // it, and the run fails with a network error.
    service.reply("GET", test::MojangMirror::asset_index_path, 503);
    ::testing::internal::CaptureStderr();
    auto r = run("26.3", &offline);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);
}

// The notice names a host by the first label of its name, and an address whole, as the origin
// writes it, an IPv6 one in its brackets; never the port.
TEST(HostLabel, NamesAHostByItsFirstLabelAndAnAddressWhole) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://piston-meta.mojang.com", "piston-meta"},
        {"https://localhost", "localhost"},
        {"https://meta.example:8443", "meta"},
        {"https://127.0.0.1", "127.0.0.1"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"https://10.1.2.3:443", "10.1.2.3"},
        {"https://[::1]", "[::1]"},
        {"https://[::1]:8443", "[::1]"},
        {"https://[2001:db8::7]:8443", "[2001:db8::7]"},
    };
    // host_label takes the whole origin, scheme included, and drops any port.
    for (const auto& [origin, label] : rows) EXPECT_EQ(host_label(origin), label) << origin;
}

TEST_F(MinecraftStep, ManifestFailuresWithoutACache) {
    // A 503 from the manifest with nothing cached yields a display text that includes the status
    // line.
    service.reply("GET", std::string(version_manifest_path), 503);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Can't reach the Qelm servers (HTTP status 503 Service Unavailable)");

    // A numeric id is a field of the wrong type, which is reported as an internal "unexpected
    // response from server" error.
    service.reply("GET", std::string(version_manifest_path), 200, "{\"versions\": [{\"id\": 1}]}");
    r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    EXPECT_TRUE(r.error().text().starts_with("unexpected response from server: ")) << r.error().text();
}

TEST_F(MinecraftStep, RefusedVersionsAndIdsAndMalformedDocuments) {
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "1..2"}) {
        SCOPED_TRACE(bad);
        auto r = run(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Integrity check failed: bad Minecraft version in manifest");
    }
    EXPECT_TRUE(service.requests().empty()) << "refused before any request";

    // A version the manifest does not list is a not_found error.
    auto r = run("9.9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::not_found);
    EXPECT_EQ(r.error().text(), "Mojang has no Minecraft version 9.9");

    // Served documents with their checksums put right in the manifest.
    struct Case {
        const char* name;
        std::string doc;
        std::string expected;
    };
    auto index = json::parse(mirror.version_json).value()["assetIndex"];
    auto client = json::parse(mirror.version_json).value()["downloads"]["client"];
    // A null id removes the "id" key from the asset index; any other value replaces it.
    auto with_id = [&](json::Value id) {
        auto i = index;
        if (id.is_null()) i.erase("id");
        else i["id"] = id;
        return json::write(json::Value{{"assetIndex", i}, {"downloads", {{"client", client}}}});
    };
    const Case cases[] = {
        {"no client", json::write(json::Value{{"assetIndex", index}, {"downloads", json::Value::object()}}),
         "malformed data"},
        {"doubled key", "{\"assetIndex\": " + json::write(index) + ", \"assetIndex\": " + json::write(index) +
                            ", \"downloads\": {\"client\": " + json::write(client) + "}}",
         "malformed data"},
        {"no asset index id", with_id(nullptr), "bad asset index id"},
        {"asset index id ..", with_id(".."), "bad asset index id"},
        {"asset index id .", with_id("."), "bad asset index id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the cached document forces each case to be fetched and read.
        fs::remove(cached_doc());
        json::Value m = json::parse(mirror.manifest).value();
        // Setting the sha1 at versions[1] to the hash of the case document lets the served
        // document pass its checksum, so the expected failure comes from reading it.
        m["versions"][1]["sha1"] = crypto::sha1_hex(c.doc);
        service.reply("GET", std::string(version_manifest_path), 200, json::write(m));
        service.reply("GET", test::MojangMirror::version_path, 200, c.doc);
        auto res = run();
        ASSERT_FALSE(res);
        EXPECT_TRUE(res.error().text().starts_with(c.expected)) << res.error().debug();
    }
}

TEST(MojangRecords, OptionalPartsMayBeMissing) {
    // Without an id, the asset index id reads as empty, and a missing javaVersion or server
    // download reads as absent.
    auto doc = parse_version_json(R"({"assetIndex": {"sha1": "a", "size": 1, "url": "u"},
                                      "downloads": {"client": {"sha1": "b", "size": 2, "url": "v"}}})");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->asset_index.id, "");
    EXPECT_FALSE(doc->java_version);
    EXPECT_FALSE(doc->downloads.server);

    // Each text must be refused: an object without a size, a negative size, "objects" as an array,
    // and a misspelled "objects" key.
    const char* bad[] = {
        R"({"objects": {"a": {"hash": "x"}}})",
        R"({"objects": {"a": {"hash": "x", "size": -1}}})",
        R"({"objects": []})",
        R"({"object": {}})",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_asset_index(text)) << text;

    // With repeated ids, find_version returns the first entry. It matches ids exactly, so "1.0"
    // does not find "1".
    auto m = parse_version_manifest(R"({"versions": [{"id": "1", "url": "a", "sha1": "b"},
                                                     {"id": "1", "url": "c", "sha1": "d"}]})");
    ASSERT_TRUE(m);
    ASSERT_NE(find_version(m->versions, "1"), nullptr);
    EXPECT_EQ(find_version(m->versions, "1")->url, "a");
    EXPECT_EQ(find_version(m->versions, "1.0"), nullptr);
}

}  // namespace
}  // namespace qelm::installer::mojang
