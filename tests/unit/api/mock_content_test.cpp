// The mock service's cosmetics, entitlements, news and advertising routes.
#include <gtest/gtest.h>

#include "systems/api/mock/mock.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

const std::string token = "labe-xoxfwj-000000000001";

struct Routed {
    MockState state = MockState::create();
    MockOutcome put_equipped(const char* equipped_json) {
        json::Value body = json::Value::object();
        body["equipped"] = json::parse(equipped_json).value();
        return handle_request(state, "PUT", "/me/cosmetics/equipped", RequestBody::Json(body), {}, token);
    }
    std::string equipped() const { return json::write(equipped_object(state)); }
};

TEST(MockCosmetics, EquippingIsAllOrNothing) {
    Routed r;
    ASSERT_EQ(r.equipped(), R"({"cape":"cape_founder","hat":"hat_beanie"})");
    struct Case {
        const char* equipped;
        int status;  // 200: applied
        const char* code;
        const char* after;
    };
    const Case cases[] = {
        // A hat in the cape slot; the removal of the hat that comes first in slot order is kept back too.
        {R"({"hat":null,"cape":"hat_wizard"})", 400, "wrong_slot", R"({"cape":"cape_founder","hat":"hat_beanie"})"},
        // Not owned answers before the kind is looked at.
        {R"({"aura":"hat_crown"})", 403, "cosmetic_not_owned", R"({"cape":"cape_founder","hat":"hat_beanie"})"},
        {R"({"cape":null,"aura":"aura_frost"})", 200, "", R"({"aura":"aura_frost","hat":"hat_beanie"})"},
        {R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null,"h":null,"i":null,"j":null,"k":null,"l":null,"m":null,"n":null,"o":null,"p":null,"q":null})",
         400, "too_many_slots", R"({"aura":"aura_frost","hat":"hat_beanie"})"},
        {"[]", 200, "", R"({"aura":"aura_frost","hat":"hat_beanie"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.equipped);
        auto a = r.put_equipped(c.equipped);
        if (c.status == 200) {
            ASSERT_TRUE(a);
            EXPECT_EQ(json::write(json::find(a->value, "equipped") ? *json::find(a->value, "equipped") : nullptr),
                      c.after);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().status, c.status);
            EXPECT_EQ(a.error().code, c.code);
        }
        EXPECT_EQ(r.equipped(), c.after);
    }
    auto unsigned_in = handle_request(r.state, "GET", "/me/cosmetics", {}, {}, std::nullopt);
    ASSERT_FALSE(unsigned_in);
    EXPECT_EQ(unsigned_in.error().status, 401);
}

TEST(MockCosmetics, OwnedAreListedInCatalogueOrder) {
    Routed r;
    r.state.owned = {"pet_fox", "unknown", "cape_aurora"};
    auto mine = my_cosmetics(r.state);
    ASSERT_EQ(mine["owned"].size(), 2u);
    EXPECT_EQ(json::write(mine["owned"][0]),
              R"({"acquired_at":"2026-04-01T12:00:00Z","asset_url":"mock://cosmetics/cape_aurora.png","description":"Shimmering northern lights that follow you.","id":"cape_aurora","kind":"cape","name":"Aurora Cape","preview_url":null})");
    EXPECT_EQ(mine["owned"][1]["id"], "pet_fox");
}

TEST(MockContent, NewsAndAdvertisingFromFixtureShapes) {
    EXPECT_EQ(json::write(news_items(json::parse(R"([{"id":"n","url":"u","tag":"T"},{}])").value())),
              R"([{"body_md":null,"id":"n","image_url":null,"link_url":"u","published_at":null,"slug":"n","summary":null,"title":null},)"
              R"({"body_md":null,"id":null,"image_url":null,"link_url":null,"published_at":null,"slug":null,"summary":null,"title":null}])");
    EXPECT_EQ(json::write(news_items(json::Value(nullptr))), "[]");
    EXPECT_EQ(json::write(ad_slot(json::parse(R"({"id":"s","enabled":false,"width":1})").value())),
              R"({"height":null,"id":"s","width":1})");
}

}  // namespace
}  // namespace qelm::api::mock
