// The content commands in development mode through qelm-cli: what the mock service's
// fixtures publish reaches the page, and equipping changes the mock's state.
#include "cli_secret_service/mock_cli.hpp"
#include "systems/api/mock/mock.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// Runs seven read-only commands in one script and checks each answer against the mock's fixtures.
// Some answers are compared as whole serialized text, so a key that is added, dropped or reordered
// in the output fails the test.
TEST(ContentCli, NewsAdsHealthAndShopFromTheFixtures) {
    MockCli cli;
    // Answers come back in the order the commands are listed, so out[0] is news_get and out[6] is
    // data_dir_info. Inserting a command shifts every index used below.
    auto out = cli.script({{"news_get", {}},
                           {"ads_config", {}},
                           {"api_health", {}},
                           {"shop_catalog", {}},
                           {"shop_payment_methods", {}},
                           {"cosmetics_catalog", {}},
                           {"data_dir_info", {}}});
    // Sizes and ids are read from the fixtures rather than hard-coded, so these checks follow the
    // fixture data when it changes.
    const json::Value& fixtures = api::mock::fixtures();

    const json::Value& news = ok(out[0]);
    EXPECT_EQ(news["cached"], false);
    // ASSERT rather than EXPECT, so the [0] below is only read when the item list has the
    // fixture's length.
    ASSERT_EQ(news["items"].size(), fixtures["news"].size());
    const json::Value& first = news["items"][0];
    // Both sides go through json::write, so this compares serialized text in the output's key
    // order. The expected item has body_md equal to its summary and tag as null.
    EXPECT_EQ(json::write(first), json::write(json::parse(R"({"id":"n1","slug":"n1","title":"Qelm Client 0.3 is out",
        "summary":"Faster world loading, a new options screen and dozens of fixes.",
        "body_md":"Faster world loading, a new options screen and dozens of fixes.","image_url":"/mock/news-1.svg",
        "url":"https://qelm.example/news/n1","tag":null,"published_at":"2026-04-01T10:00:00Z"})").value()));
    // The mock's copy, beside (never in place of) the real one.
    auto cache = fs::path(ok(out[6])["path"].get<std::string>()) / "cache";
    // The data_dir_info answer names the data directory. The news answer must also be stored under
    // its cache folder as news-mock.json, with the same items and fetched_at, while news.json
    // stays absent.
    auto stored = json::parse(TempDir::read(cache / "news-mock.json")).value();
    EXPECT_EQ(stored["items"], news["items"]);
    EXPECT_EQ(stored["fetched_at"], news["fetched_at"]);
    EXPECT_FALSE(fs::exists(cache / "news.json"));

    // Whole-string comparison: one sidebar slot of 300 by 250, no network or frame URL, and an
    // empty house_ads list.
    EXPECT_EQ(json::write(ok(out[1])),
              R"({"enabled":true,"slots":[{"id":"launcher_sidebar","enabled":true,"width":300,"height":250}],)"
              R"("frame_url":null,"network":null,"network_id":null,"personalised_requires_consent":true,)"
              R"("why_url":"https://qelm.example/legal/cookies#advertising","house_ads":[]})");
    EXPECT_EQ(json::write(ok(out[2])), R"({"status":"ok","database":"ok","redis":"ok","version":"mock"})");

    const json::Value& shop = ok(out[3]);
    EXPECT_EQ(shop["currency"], "EUR");
    // Against the fixture, only the subscription id and the product count are checked, not each
    // product's fields.
    EXPECT_EQ(shop["subscription"]["id"], fixtures["shop_catalog"]["subscription"]["id"]);
    EXPECT_EQ(shop["products"].size(), fixtures["shop_catalog"]["products"].size());
    // Guards the [0] read on the next line.
    ASSERT_FALSE(ok(out[4]).empty());
    EXPECT_EQ(ok(out[4])[0]["note"], "Coming soon");

    const json::Value& cosmetics = ok(out[5]);
    // ASSERT so cosmetics[0] is only read when the catalogue matches the fixture's length.
    ASSERT_EQ(cosmetics.size(), fixtures["cosmetics"].size());
    // Unset text fields come out as empty strings (slot, rarity), and unset URLs, render and color
    // come out as null.
    EXPECT_EQ(json::write(cosmetics[0]),
              R"({"id":"cape_aurora","name":"Aurora Cape","kind":"cape","slot":"","rarity":"",)"
              R"("asset_url":"mock://cosmetics/cape_aurora.png","preview_url":null,"texture_url":null,)"
              R"("emissive_url":null,"model_url":null,"render":null,"color":null,)"
              R"("description":"Shimmering northern lights that follow you."})");
}

// One script whose steps build on each other. The first me_entitlements runs before sign-in,
// equips change the mock's equipped map, and refused equips and checkouts must leave that map as
// it was.
TEST(ContentCli, SignedInEntitlementsCosmeticsAndCheckout) {
    MockCli cli;
    auto out = cli.script({
        {"me_entitlements", {}},
        {"auth_login", sign_in()},
        {"me_entitlements", {}},
        {"cosmetics_mine", {}},
        {"cosmetics_equip", args({{"equipped", args({{"cape", "cape_aurora"}, {"aura", "aura_frost"}})}})},
        {"cosmetics_equip", args({{"equipped", args({{"cape", "hat_wizard"}})}})},
        {"cosmetics_equip", args({{"equipped", args({{"cape", "cape_ember"}})}})},
        {"cosmetics_equip", args({{"equipped", args({{"aura", "aura_frost"}})}})},
        {"cosmetics_mine", {}},
        {"shop_checkout", args({{"product_id", "p"}, {"method", "card"}})},
        {"shop_checkout", args({{"method", "card"}})},
        {"cosmetics_equip", args({{"equipped", args({{"cape", nullptr}})}})},
        {"shop_checkout", args({{"product_id", "p"}})},
        {"cosmetics_mine", {}},
    });
    // Nothing has signed in yet at out[0], so the mock refuses with unauthorized.
    expect_err(out[0], "unauthorized", "Your session has expired - please sign in again");
    const auto& owned = api::mock::fixtures()["my_cosmetics"]["owned"];
    // The owned list in the answer is the fixture's my_cosmetics owned list, serialized verbatim
    // after an inactive qelm_plus.
    EXPECT_EQ(json::write(ok(out[2])),
              R"({"qelm_plus":{"active":false,"since":null,"until":null,"source":null},"owned_cosmetics":)" +
                  json::write(owned) + "}");

    // Owned in catalogue order; the seeded set.
    const json::Value& mine = ok(out[3]);
    // The seeded state before any equip: a founder cape and a beanie hat.
    EXPECT_EQ(json::write(mine["equipped"]), R"({"cape":"cape_founder","hat":"hat_beanie"})");
    EXPECT_EQ(mine["owned"].size(), owned.size());
    EXPECT_EQ(mine["owned"][0], "cape_aurora");

    // The seeded hat_beanie is gone from the answer, so an equip replaces the whole map rather
    // than merging into it. Keys come out in ascending order.
    EXPECT_EQ(json::write(ok(out[4])["equipped"]), R"({"aura":"aura_frost","cape":"cape_aurora"})");
    // hat_wizard sent for the cape slot is refused for the slot.
    expect_err(out[5], "api", "That cosmetic does not go in that slot");
    // cape_ember is refused as not owned.
    expect_err(out[6], "api", "You don't own that cosmetic");
    // The hat and the cape slot emptied; the refusals changed nothing.
    EXPECT_EQ(json::write(ok(out[7])["equipped"]), R"({"aura":"aura_frost"})");
    // cosmetics_mine reads back exactly what the equip answer at out[7] reported.
    EXPECT_EQ(ok(out[8]), ok(out[7]));

    // Checkout with both a product and a method reaches the mock and is refused with HTTP status
    // 503.
    expect_err(out[9], "api", "Payments are coming soon.");
    EXPECT_EQ(out[9]["err"]["status"], 503);
    // Without product_id the command is refused as invalid. A missing method, by contrast, fails
    // argument parsing at out[12].
    expect_err(out[10], "invalid", "Choose a product or a subscription");
    // Arguments of the wrong shape are refused before anything is sent.
    EXPECT_EQ(out[11]["err"], "invalid args `equipped` for command `cosmetics_equip`: invalid type: null, expected a string");
    EXPECT_EQ(out[12]["err"], "invalid args `method` for command `shop_checkout`: command shop_checkout missing required key method");
    // After the refused equip and checkouts, the state read back is still the one set at out[7].
    EXPECT_EQ(ok(out[13]), ok(out[7]));
}

}  // namespace
}  // namespace qelm::test
