/*
 * Tests for release manifests: checking a signed manifest envelope against a base64 Ed25519 public
 * key, the strict JSON readers for manifest records, and choosing one client release for a
 * platform. The verification tests drive verify_release_manifest through tables where each row
 * expects either a parsed manifest or an exact error text. Together the rows show the order of the
 * steps: the key is checked first, then the signature text, then whether the signature covers the
 * exact payload bytes, and only after that is the payload read as JSON. The release-picking tests
 * build manifests with the release helper and compare each pick as a compact
 * "version/executable/url" string.
 */
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/failure.hpp"
#include "support/signing_key.hpp"
#include "systems/installer/manifest.hpp"

namespace qelm::installer {
namespace {

// Turns hex text into bytes two characters at a time. The i + 1 < size bound drops the last
// character of odd-length text, and std::stoi throws on a pair that is not hex.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Keys and signatures reach the verifier as base64 text, so the tests encode their raw bytes the
// same way.
std::string b64(std::span<const std::uint8_t> bytes) { return crypto::base64_encode(bytes); }

// A one-line manifest with one client release holding one file. Tests sign these exact bytes, so
// any edit to it, even whitespace, changes what a signature must cover. Rows below also search it
// for "1.10.0".
const std::string payload =
    R"({"schema":1,"channel":"stable","generated_at":"2026-09-01T00:00:00Z","releases":[{"product":"client",)"
    R"("target":"linux","arch":"x86_64","version":"1.10.0","minecraft_version":"26.3","files":[{"path":"qelm",)"
    R"("size":3,"sha256":"00","url":"https://cdn.example/qelm","executable":true}]}]})";

// RFC 8032, section 7.1, tests 1 to 3: public key, message, signature.
struct Vector {
    // All three fields are hex text and are decoded with unhex before use.
    const char* key;
    const char* message;
    const char* signature;
};
const Vector rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Each vector first passes the raw ed25519_verify. Wrapped as a manifest envelope, it then clears
// the signature step, but the message is not manifest JSON, so the only failure left is the read.
// Flipping one signature bit afterwards must turn that into a mismatch, which shows the check
// really ran.
TEST(ReleaseManifest, Rfc8032VectorsPassTheSignatureCheck) {
    for (const Vector& v : rfc8032) {
        SCOPED_TRACE(v.message);
        auto key = unhex(v.key), msg = unhex(v.message), sig = unhex(v.signature);
        EXPECT_TRUE(crypto::ed25519_verify(key, msg, sig));
        // Envelope fields are the payload text, the base64 signature and an absent key id.
        SignedManifest m{std::string(msg.begin(), msg.end()), b64(sig), std::nullopt};
        // The signature holds, so only the payload's reading fails.
        auto r = verify_release_manifest(m, b64(key));
        ASSERT_FALSE(r);
        // A payload that fails to read is reported as an internal error whose text starts with
        // "malformed data: ".
        EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
        EXPECT_TRUE(r.error().text().starts_with("malformed data: ")) << r.error().text();
        // Flips the lowest bit of the first signature byte and leaves the rest intact.
        sig[0] ^= 1;
        m.signature = b64(sig);
        EXPECT_EQ(test::error_of(verify_release_manifest(m, b64(key)), &AppError::text),
                  "the release manifest signature does not match");
    }
}

TEST(ReleaseManifest, VerificationChecksInOrder) {
    test::SigningKey key;
    const std::string pub = b64(key.raw_public_key());
    auto sig = key.raw_sign(payload);
    // Signs any text with the test key and tags the envelope with key id "k1". Rows whose payload
    // differs from the one sig covers use it to get a matching signature.
    auto sign = [&](std::string text) { return SignedManifest{text, b64(key.raw_sign(text)), "k1"}; };
    std::string reindented = payload;
    // Adds a newline and two spaces after the opening brace. The JSON means the same, but the
    // bytes differ, so the old signature must fail.
    reindented.insert(1, "\n  ");
    std::string changed = payload;
    // Replaces the first character of "1.10.0" to give "2.10.0". The JSON is still valid, so only
    // the signature check can catch the change.
    changed[changed.find("1.10.0")] = '2';
    // Base64 of a 32-byte key is 44 characters with one trailing '='. Keeping 43 of them gives
    // text that must be refused as a bad key.
    auto unpadded = pub.substr(0, 43);
    // 48 bytes of value 7 encode to valid base64 of the wrong length. This proves the decoded
    // length is checked, not just the syntax.
    std::vector<std::uint8_t> long_key(48, 7);

    struct Row {
        std::string name;
        SignedManifest envelope;
        std::optional<std::string> key;
        std::string error;  // empty: verified
    };
    // Spaces and line ends around the key and signature are ignored. A missing key is reported
    // even when the signature is also missing, so the key check comes first. After that come the
    // missing signature, the key length, a signature that is blank or 63 bytes long, and finally a
    // signature that does not match.
    const Row rows[] = {
        {"good", {payload, b64(sig), std::nullopt}, pub, ""},
        {"key and signature with spaces and line ends", {payload, " " + b64(sig) + "\n", std::nullopt},
         "  " + pub + "\n", ""},
        {"no key comes first", {payload, std::nullopt, std::nullopt}, std::nullopt,
         "This build has no release signing key configured (QELM_RELEASE_PUBKEY)."},
        {"no signature", {payload, std::nullopt, std::nullopt}, pub, "the release manifest is not signed"},
        {"a 43-character key", {payload, b64(sig), std::nullopt}, unpadded,
         "bad release public key (expected base64 of 32 bytes)"},
        {"a 48-byte key", {payload, b64(sig), std::nullopt}, b64(long_key),
         "bad release public key (expected base64 of 32 bytes)"},
        {"a blank signature", {payload, "", std::nullopt}, pub, "malformed release manifest signature"},
        {"a short signature", {payload, b64(std::span(sig).first(63)), std::nullopt}, pub,
         "malformed release manifest signature"},
        {"a changed byte", {changed, b64(sig), std::nullopt}, pub, "the release manifest signature does not match"},
        {"re-indented", {reindented, b64(sig), std::nullopt}, pub, "the release manifest signature does not match"},
        {"signed by another key", {payload, b64(test::SigningKey().raw_sign(payload)), std::nullopt}, pub,
         "the release manifest signature does not match"},
        {"re-indented and signed as such", sign(reindented), pub, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = verify_release_manifest(row.envelope, row.key);
        if (row.error.empty()) {
            // The streamed text is only built when the assertion fails, so r.error() is never
            // reached for a good result.
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->channel, "stable");
            ASSERT_EQ(r->releases.size(), 1u);
            EXPECT_EQ(r->releases[0].files[0].url, "https://cdn.example/qelm");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), row.error);
        }
    }
    auto trailing = verify_release_manifest(sign(payload + " x"), pub);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind(), AppError::Kind::internal);
    EXPECT_TRUE(trailing.error().text().starts_with("malformed data: "));
    EXPECT_TRUE(verify_release_manifest(sign(payload + " \n"), pub));
}

TEST(ReleaseManifest, ReadersAreStrict) {
    // Each text must be refused: a missing channel, a repeated key, a schema of 4294967296 (one
    // past the largest 32-bit unsigned value), a release without a version, and a file with a
    // negative size.
    const char* bad[] = {
        R"({"releases":[]})",                                                  // no channel
        R"({"channel":"s","channel":"s"})",                                    // twice
        R"({"channel":"s","schema":4294967296})",                              // out of range
        R"({"channel":"s","releases":[{"product":"client","target":"linux","arch":"x86_64"}]})",  // no version
        R"({"channel":"s","releases":[{"product":"client","target":"linux","arch":"x86_64","version":"1",)"
        R"("files":[{"path":"q","size":-1,"sha256":"0","url":"u"}]}]})",
    };
    for (const char* text : bad) EXPECT_FALSE(json::read_text<ReleaseManifest>(text)) << text;
    // Unknown keys such as "extra" are ignored, null optional fields read as nullopt, and a
    // release without "files" gets an empty list.
    auto ok = json::read_text<ReleaseManifest>(
        R"({"channel":"s","generated_at":null,"extra":{"x":[1]},"releases":[{"product":"client","target":"linux",)"
        R"("arch":"x86_64","version":"1","minecraft_version":null,"notes":null,"pub_date":null,"signature":null}]})");
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->releases[0].minecraft_version, std::nullopt);
    EXPECT_TRUE(ok->releases[0].files.empty());
    // A SignedManifest needs its payload, while signature and key_id may be null.
    EXPECT_FALSE(json::read_text<SignedManifest>(R"({"signature":null})"));
    EXPECT_TRUE(json::read_text<SignedManifest>(R"({"payload":"x","signature":null,"key_id":null})"));
}

// Builds a release with one file per path, each of size 1 with hash "00", a URL under the test
// host and the executable flag off. Defaults give a linux x86_64 client with a single top-level
// "qelm".
ManifestRelease release(std::string version, std::optional<std::string> mc, std::vector<std::string> paths = {"qelm"},
                        std::string product = "client", std::string os = "linux", std::string arch = "x86_64") {
    ManifestRelease r;
    r.product = std::move(product);
    r.target = std::move(os);
    r.arch = std::move(arch);
    r.version = std::move(version);
    r.minecraft_version = std::move(mc);
    for (auto& p : paths) r.files.push_back(ManifestFile{p, 1, "00", "https://cdn.example/" + p, false});
    return r;
}

// Candidates are filtered by product "client", the given system and x86_64. They are ranked by
// Minecraft version first and release version second, compared as numbers, and the later of two
// equal entries wins. Only the winner is then checked: its version text, its Minecraft version,
// and a top-level executable ("qelm" before "qelmclient", or "qelm.exe" on windows). Worked
// example: 1.10.0 beats 1.9.0 because 10 > 9, although text order would pick 1.9.0.
TEST(PickClientRelease, TheGreatestPairWinsAndIsChecked) {
    struct Row {
        std::string name;
        std::vector<ManifestRelease> releases;
        std::optional<std::string> mc;
        std::string want;  // "version/executable/first file url", or the error text
        std::string os = "linux";
    };
    // Overwrites the first file's URL with a tag so that two otherwise equal releases can be told
    // apart in the result.
    auto tagged = [](ManifestRelease r, std::string tag) {
        r.files[0].url = tag;
        return r;
    };
    const Row rows[] = {
        {"equal pairs: the later one", {tagged(release("1.0", "26.3"), "first"), tagged(release("1.0", "26.3"), "second")},
         {}, "1.0/qelm/second"},
        {"numeric order, not text order", {release("1.10.0", "26.3"), release("1.9.0", "26.3")}, {}, "1.10.0/qelm/"},
        {"the Minecraft version ranks first", {release("9.0", "26.2"), release("1.0", "26.3"), release("8.0", "26.2")},
         {}, "1.0/qelm/"},
        {"a given Minecraft version", {release("9.0", "26.3"), release("1.0", "26.2")}, "26.2", "1.0/qelm/"},
        {"other products, systems and architectures never count",
         {release("1.0", "26.3"), release("9.0", "30.0", {"qelm"}, "server"), release("9.0", "30.0", {"qelm"}, "client", "windows"),
          release("9.0", "30.0", {"qelm"}, "client", "linux", "aarch64")},
         {}, "1.0/qelm/"},
        {"no build of that Minecraft version", {release("1.0", "26.3")}, "25.1",
         "No client build of Minecraft 25.1 for linux-x86_64 on stable"},
        {"no build at all", {release("1.0", "26.3", {"qelm"}, "server")}, {}, "No client build for linux-x86_64 on stable"},
        {"a slash", {release("1/0", "26.3")}, {}, "bad version in manifest"},
        {"a backslash", {release("1\\0", "26.3")}, {}, "bad version in manifest"},
        {"two dots", {release("1..0", "26.3")}, {}, "bad version in manifest"},
        {"empty", {release("", "26.3")}, {}, "bad version in manifest"},
        {"a lone dot", {release(".", "26.3")}, {}, "bad version in manifest"},
        {"a faulty best fails even beside a good one", {release("1.0", "26.2"), release("2/0", "26.3")}, {},
         "bad version in manifest"},
        {"an empty Minecraft version", {release("1.0", "")}, {}, "client release 1.0 has no minecraft_version"},
        {"no Minecraft version", {release("1.0", std::nullopt)}, {}, "client release 1.0 has no minecraft_version"},
        {"qelm wins over qelmclient", {release("1.0", "26.3", {"qelmclient", "qelm"})}, {}, "1.0/qelm/"},
        {"qelmclient alone", {release("1.0", "26.3", {"lib/a.so", "qelmclient"})}, {}, "1.0/qelmclient/"},
        {"only deeper in the tree", {release("1.0", "26.3", {"bin/qelm"})}, {}, "client release 1.0 has no qelm"},
        {"windows names", {release("1.0", "26.3", {"qelm.exe"}, "client", "windows")}, {}, "1.0/qelm.exe/",
         "windows"},
        {"windows without one", {release("1.0", "26.3", {"qelm"}, "client", "windows")}, {},
         "client release 1.0 has no qelm.exe", "windows"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReleaseManifest m;
        m.channel = "stable";
        m.releases = row.releases;
        // The architecture is fixed at x86_64, so only the system and the Minecraft version vary
        // between rows.
        auto r = pick_client_release(m, row.os, "x86_64", row.mc);
        if (!r) {
            EXPECT_EQ(r.error().text(), row.want);
            continue;
        }
        std::string url = r->files[0].url.starts_with("https://") ? "" : r->files[0].url;
        EXPECT_EQ(r->version + "/" + r->executable + "/" + url, row.want);
        // Every accepted pick carries a non-empty Minecraft version.
        EXPECT_FALSE(r->minecraft_version.empty());
    }
}

}  // namespace
}  // namespace qelm::installer
