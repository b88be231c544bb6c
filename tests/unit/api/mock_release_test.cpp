// The mock service's release manifest, read back with the launcher's own reader.
#include <gtest/gtest.h>

#include "systems/api/mock/mock.hpp"
#include "systems/api/mock/routes.hpp"
#include "systems/installer/manifest.hpp"

namespace qelm::api::mock {
namespace {

TEST(MockRelease, TheManifestHasTheRealShapeAndNoSignature) {
    MockState state = MockState::create();
    auto a = handle_request(state, "GET", "/releases/stable/manifest", RequestBody::None(), {}, std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    auto envelope = json::decode<installer::SignedManifest>(a->value);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->key_id, "mock");
    auto r = installer::verify_release_manifest(*envelope, std::string(44, 'A'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the release manifest is not signed");

    // The payload itself reads as a manifest, its times as texts.
    auto m = json::read_text<installer::ReleaseManifest>(envelope->payload);
    ASSERT_TRUE(m) << m.error().debug();
    EXPECT_EQ(m->schema, 1u);
    EXPECT_EQ(m->channel, "stable");
    EXPECT_TRUE(m->generated_at && m->generated_at->ends_with("Z"));
    ASSERT_EQ(m->releases.size(), 1u);
    const auto& rel = m->releases[0];
    EXPECT_TRUE(rel.pub_date && rel.pub_date->ends_with("Z"));
    EXPECT_EQ(rel.version, "0.3.0");
    EXPECT_EQ(rel.minecraft_version, "26.3");
    ASSERT_EQ(rel.files.size(), 1u);
    EXPECT_EQ(json::write(json::to_value(rel.files[0])),
              R"({"path":"qelm","size":48234496,"sha256":")" + std::string(64, '0') +
                  R"(","url":"mock://client/0.3.0/qelm","executable":true})");
    EXPECT_TRUE(envelope->payload.starts_with(R"({"channel":"stable","generated_at":")")) << envelope->payload;
    auto picked = installer::pick_client_release(*m, "linux", "x86_64", std::nullopt);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->executable, "qelm");

    auto none = handle_request(state, "GET", "/releases/nightly/manifest", RequestBody::None(), {}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 404);
    EXPECT_EQ(none.error().code, "not_found");
    EXPECT_EQ(client_executable("windows"), "qelm.exe");
    EXPECT_EQ(release_file("1.0", "qelm", 5)["url"], "mock://client/1.0/qelm");
}

}  // namespace
}  // namespace qelm::api::mock
