#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "systems/updater/minisign.hpp"
#include "systems/updater/updater.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

TEST(UpdateDate, IsWrittenWithAnUnpaddedHourAFractionAndTheOffset) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
        {"2025-03-01T19:05:07.250Z", "2025-03-01 19:05:07.25 +00:00:00"},
        {"2025-03-01T00:00:00.123456789123+02:30", "2025-03-01 0:00:00.123456789 +02:30:00"},
        {"2025-12-31t23:59:59-05:00", "2025-12-31 23:59:59.0 -05:00:00"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(updater::format_release_date(in), out) << in;
    for (const char* bad : {"", "2025-03-01", "2025-03-01T09:05:00", "2025-13-01T09:05:00Z", "2025-03-01T09:05:00.Z",
                            "2025-03-01T09:05:00+0200", "yesterday"})
        EXPECT_EQ(updater::format_release_date(bad), std::nullopt) << bad;
}

TEST(UpdateVersion, OnlyAHigherVersionCountsAsAnUpdate) {
    EXPECT_TRUE(updater::is_newer("0.2.0", "0.1.19"));
    EXPECT_TRUE(updater::is_newer("0.1.20", "0.1.19"));
    EXPECT_TRUE(updater::is_newer("1.0.0", "1.0.0-beta.2"));
    EXPECT_TRUE(updater::is_newer("1.0.0-beta.11", "1.0.0-beta.2"));
    EXPECT_TRUE(updater::is_newer("1.0.0-rc.1", "1.0.0-beta"));
    EXPECT_FALSE(updater::is_newer("0.1.19", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0.1.19+build.7", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0.1.9", "0.1.19"));  // no downgrade, and not text order
    EXPECT_FALSE(updater::is_newer("1.0.0-beta", "1.0.0"));
    EXPECT_FALSE(updater::is_newer("latest", "0.1.19"));
    EXPECT_FALSE(updater::is_newer("0..1", "0.0.1"));
}

struct Signed : ::testing::Test {
    TempDir d;
    SigningKey key;
    std::string data = std::string(3 << 20, 'q') + "tail";
    fs::path file;
    void SetUp() override { file = d.write("artifact", data); }

    std::string verify(const std::string& key_b64, const std::string& sig_text) {
        auto k = updater::parse_public_key(key_b64);
        if (!k) return "key: " + k.error();
        auto s = updater::parse_signature(sig_text);
        if (!s) return "sig: " + s.error();
        auto r = updater::verify_file(*k, *s, file);
        return r ? "ok" : r.error();
    }
};

TEST_F(Signed, APrehashedOrPlainSignatureByTheKeyVerifies) {
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data)), "ok");
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data, /*legacy=*/true)), "ok");
    // The key line's bytes alone also serve as the key.
    auto file_text = crypto::base64_decode(key.public_key_base64()).value();
    std::string text(file_text.begin(), file_text.end());
    std::string line = text.substr(text.find('\n') + 1);
    line.pop_back();
    EXPECT_EQ(verify(line, key.sign(data)), "ok");
}

TEST_F(Signed, AnythingElseIsRefused) {
    SigningKey other;
    EXPECT_EQ(verify(key.public_key_base64(), other.sign(data)), "the update was signed with another key");
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data + "x")), "the signature does not match the download");
    EXPECT_EQ(verify(key.public_key_base64(), key.sign(data + "x", true)), "the signature does not match the download");

    std::string sig = key.sign(data);
    std::string altered = sig;
    altered.replace(altered.find("file:qelm"), 9, "file:evil");
    EXPECT_EQ(verify(key.public_key_base64(), altered), "the signature's trusted comment was altered");

    EXPECT_EQ(verify(key.public_key_base64(), "not a signature"), "sig: not a minisign signature");
    EXPECT_EQ(verify("@@@", sig), "key: the updater key is not Base64");
    EXPECT_EQ(verify(crypto::base64_encode(std::string_view("untrusted comment: x\nAAAA\n")), sig),
              "key: not a minisign Ed25519 public key");
}

}  // namespace
}  // namespace qelm::test
