// channel_info and --fetch through qelm-cli, against a local service that publishes signed
// release manifests and files.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cli_home.hpp"
#include "platform/crypto.hpp"
#include "support/fake_service.hpp"
#include "support/signing_key.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// One client release of two files: "qelm" of `size` bytes and a 1000-byte jar. For "1.10.0" the
// download size is 7000 + 1000 = 8000, which is what the first test expects.
json::Value client_release(std::string version, std::string mc, std::uint64_t size) {
    json::Value files = json::Value::array();
    files.push_back({{"path", "qelm"}, {"size", size}, {"sha256", std::string(64, 'a')}, {"url", "https://cdn.example/qelm"},
                     {"executable", true}});
    files.push_back({{"path", "lib/core.jar"}, {"size", 1000}, {"sha256", std::string(64, 'b')},
                     {"url", "https://cdn.example/core.jar"}});
    return {{"product", "client"}, {"target", "linux"}, {"arch", "x86_64"}, {"version", std::move(version)},
            {"minecraft_version", std::move(mc)}, {"files", std::move(files)}};
}

// Points the CLI at the fake service and at the public half of a fresh test key, then publishes a
// signed manifest of three releases.
struct Channel : ::testing::Test {
    Cli cli;
    FakeService service;
    SigningKey key;
    std::string payload;

    void SetUp() override {
        cli.env["QELM_API_BASE"] = service.base();
        cli.env["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
        json::Value manifest = {{"schema", 1}, {"channel", "stable"}, {"generated_at", "2026-09-01T00:00:00Z"}};
        manifest["releases"] = json::Value::array({client_release("1.9.0", "26.3", 5000), client_release("1.10.0", "26.3", 7000),
                                                   client_release("2.0.0", "26.3", 1)});
        // The third release becomes a server build, so "2.0.0" is never picked for the client and
        // the latest stays "1.10.0".
        manifest["releases"][2]["product"] = "server";
        // The signature is made over these exact bytes, so any layout of the manifest works; a
        // tampered copy of this text no longer matches it.
        payload = json::write_pretty(manifest);  // the service may sign any layout
        publish(payload, crypto::base64_encode(key.raw_sign(payload)));
    }
    // Replaces the service's reply for the stable manifest; each row of `RefusedManifestsAndKeys`
    // calls this again to swap the envelope.
    void publish(const std::string& text, json::Value signature) {
        json::Value envelope = {{"payload", text}, {"signature", std::move(signature)}, {"key_id", "k1"}};
        service.reply("GET", "/releases/stable/manifest", 200, json::write(envelope));
    }
    // Runs one command and returns its last output line; with no output the test fails, shows
    // stderr and gets a null value.
    json::Value answer(const std::string& command, const std::string& args) {
        auto r = cli.run({command, args});
        auto all = lines(r.out);
        EXPECT_FALSE(all.empty()) << r.err;
        return all.empty() ? json::Value() : all.back();
    }
};

TEST_F(Channel, TheLatestBuildOfTheSignedManifest) {
    auto a = answer("channel_info", R"({"channel":"stable"})");
    // "1.10.0" is expected over "1.9.0", so versions are compared by their numbers, not as text.
    EXPECT_EQ(json::write(a),
              R"({"ok":{"channel":"stable","latest_version":"1.10.0","installed_version":null,"minecraft_version":"26.3",)"
              R"("download_size":8000,"update_available":true,"offline":false}})");
    // One fetch per run, with no Authorization header: reading the manifest needs no session.
    EXPECT_EQ(service.count("GET", "/releases/stable/manifest"), 1u);
    auto r = service.requests().at(0);
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // An empty Minecraft version is none; another one has no build.
    EXPECT_EQ(answer("channel_info", R"({"channel":"stable","minecraft_version":""})")["ok"]["latest_version"], "1.10.0");
    auto other = answer("channel_info", R"({"channel":"stable","minecraft_version":"25.1"})")["ok"];
    EXPECT_EQ(other["latest_version"], nullptr);
    EXPECT_EQ(other["offline"], false);
}

TEST_F(Channel, RefusedManifestsAndKeys) {
    std::string tampered = payload;
    // Changes the first character of "1.10.0" to '7', so `good_sig`, made over the untouched
    // payload, no longer verifies.
    tampered[tampered.find("1.10.0")] = '7';
    struct Row {
        std::string name;
        std::string payload;
        json::Value signature;
        std::optional<std::string> key;  // none: as configured
        std::string kind, message;
    };
    const std::string good_sig = crypto::base64_encode(key.raw_sign(payload));
    const Row rows[] = {
        {"a tampered payload", tampered, good_sig, {}, "integrity",
         "Integrity check failed: the release manifest signature does not match"},
        {"a null signature", payload, nullptr, {}, "integrity", "Integrity check failed: the release manifest is not signed"},
        {"a 43-character key", payload, good_sig, crypto::base64_encode(key.raw_public_key()).substr(0, 43), "integrity",
         "Integrity check failed: bad release public key (expected base64 of 32 bytes)"},
        {"a blank key", payload, good_sig, " ", "not_configured",
         "This build has no release signing key configured (QELM_RELEASE_PUBKEY)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        publish(row.payload, row.signature);
        if (row.key) cli.env["QELM_RELEASE_PUBKEY"] = *row.key;
        auto r = cli.run({"channel_info", R"({"channel":"stable"})"});
        EXPECT_EQ(r.exit_code, 1);
        auto err = lines(r.out).back()["err"];
        EXPECT_EQ(err["kind"], row.kind);
        EXPECT_EQ(err["message"], row.message);
        cli.env["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
    }
}

TEST_F(Channel, UnknownChannelsAndAnUnreachableService) {
    // A channel with no manifest on the service is still online, just without a build or an
    // update.
    auto beta = answer("channel_info", R"({"channel":"beta"})")["ok"];  // the service has no beta manifest
    EXPECT_EQ(beta["offline"], false);
    EXPECT_EQ(beta["latest_version"], nullptr);
    EXPECT_EQ(beta["update_available"], false);

    service.clear_log();
    // "Stable" differs from "stable" only in case and is refused before any request is sent.
    auto refused = answer("channel_info", R"({"channel":"Stable"})");
    EXPECT_EQ(refused["err"]["kind"], "invalid");
    EXPECT_EQ(refused["err"]["message"], "Unknown channel");
    EXPECT_TRUE(service.requests().empty());

    // Nothing listens on a closed port, so every field turns null and `offline` turns true instead
    // of an error.
    cli.env["QELM_API_BASE"] = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(json::write(answer("channel_info", R"({"channel":"stable"})")),
              R"({"ok":{"channel":"stable","latest_version":null,"installed_version":null,"minecraft_version":null,)"
              R"("download_size":null,"update_available":false,"offline":true}})");
}

// With the mock and dev flags set, the answers come from fixtures and the fake service sees no
// request.
TEST(ChannelMock, TheFixturesAnswerWithoutARequest) {
    Cli cli;
    FakeService service;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    cli.env["QELM_API_BASE"] = service.base();
    auto stable = lines(cli.run({"channel_info", R"({"channel":"stable"})"}).out).back()["ok"];
    EXPECT_EQ(json::write(stable),
              R"({"channel":"stable","latest_version":"0.3.0","installed_version":null,"minecraft_version":"26.3",)"
              R"("download_size":48234496,"update_available":true,"offline":false})");
    auto beta = lines(cli.run({"channel_info", R"({"channel":"beta"})"}).out).back()["ok"];
    EXPECT_EQ(beta["latest_version"], "0.10.0-beta.4");
    EXPECT_TRUE(service.requests().empty());
}

// ---- --fetch ------------------------------------------------------------------------

struct Fetch : ::testing::Test {
    Cli cli;
    FakeService service;
    // Every item's target lies under this folder; `a.part` and `d` are put here beforehand.
    fs::path out = cli.dir / "data";

    void SetUp() override { cli.env["QELM_API_BASE"] = service.base(); }

    // One plan item. Its hash is computed over `body` with the kind it names, and its target and
    // size come from `out` and the body.
    json::Value item(const std::string& name, const std::string& body, const std::string& kind = "sha256") {
        return {{"hash_kind", kind},
                {"expected_hash", kind == "sha1" ? crypto::sha1_hex(body) : crypto::sha256_hex(body)},
                {"url", service.base() + "/f/" + name},
                {"target", (out / name).string()},
                {"size", body.size()}};
    }
    // Writes the plan into a file, runs `--fetch` on it and returns every output line: progress
    // events, then the final answer.
    std::vector<json::Value> fetch(json::Value items) {
        json::Value plan = {{"profile_id", "p1"}, {"concurrency", 4}, {"items", std::move(items)}};
        auto file = cli.dir.write("plan.json", json::write(plan));
        auto r = cli.run({"--fetch", file.string()});
        return lines(r.out);
    }
};

TEST_F(Fetch, ResumeDigestsCopyAndTrust) {
    std::string a(300'000, 'a'), b(200'000, 'b'), c(1000, 'c'), d(500, 'd');
    service.serve_file("/f/a", {.body = a});
    service.serve_file("/f/b", {.body = b});
    fs::create_directories(out);
    // 100000 bytes of `a` already downloaded, so the fetch must resume with a Range request
    // starting at 100000.
    std::ofstream(out / "a.part") << a.substr(0, 100'000);
    auto copy_source = cli.dir.write("other/c", c);
    auto trusted = cli.dir.write("data/d", d);
    json::Value items = json::Value::array({item("a", a, "sha1"), item("b", b), item("c", c), item("d", d)});
    // `c` is copied from a local file and `d` is trusted as it stands, so only `a` and `b` reach
    // the service: two requests.
    items[2]["copy_from"] = copy_source.string();
    items[3]["trust_existing"] = true;
    auto got = fetch(items);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(json::write(got.back()), R"({"ok":null})");
    EXPECT_EQ(TempDir::read(out / "a"), a);
    EXPECT_EQ(TempDir::read(out / "b"), b);
    EXPECT_EQ(TempDir::read(out / "c"), c);
    EXPECT_EQ(service.ranges("/f/a"), std::vector<std::optional<std::string>>{"bytes=100000-"});
    EXPECT_EQ(service.requests().size(), 2u);
    // Every line but the last is a downloading progress event.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i]["event"], "install://progress");
        EXPECT_EQ(got[i]["payload"]["phase"], "downloading");
    }
}

TEST_F(Fetch, AWrongBodyAndAMissingFile) {
    std::string body(4000, 'x');
    service.serve_file("/f/wrong", {.body = body, .wrong_body = std::string(4000, 'y'), .wrong_times = -1});
    auto wrong = fetch(json::Value::array({item("wrong", body)}));
    EXPECT_EQ(wrong.back()["err"]["kind"], "integrity");
    EXPECT_EQ(wrong.back()["err"]["message"], "Integrity check failed: wrong does not match its expected hash");
    // Each download is tried again before it fails: a body that fails its hash is fetched twice,
    // and a 404 is fetched four times.
    EXPECT_EQ(service.count("GET", "/f/wrong"), 2u);

    auto missing = fetch(json::Value::array({item("missing", body)}));
    EXPECT_EQ(missing.back()["err"]["kind"], "network");
    EXPECT_EQ(missing.back()["err"]["message"], "Can't reach the Qelm servers (download failed (404 Not Found))");
    EXPECT_EQ(service.count("GET", "/f/missing"), 4u);
}

}  // namespace
}  // namespace qelm::test
