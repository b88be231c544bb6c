// The content commands against a local fake service: exact requests, strict reading of
// the answers, the answers' member order, and what each does on failure.
#include <httplib.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/content.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "systems/content/news.hpp"
#include "unit/commands/service_fixture.hpp"

namespace qelm::commands::content {
namespace {

namespace fs = std::filesystem;
using test::expect_error;
using Kind = AppError::Kind;

// Writes the text in binary mode, replacing any earlier content; the temporary stream flushes and
// closes at the end of the statement, and if the file cannot be opened nothing is written and
// nothing reports it.
void put(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Fixture for the content commands; the service double, the request log helpers, nothing_sent and
// only_request come from the base fixture, which also signs in with the bearer token "acc-1" that
// later checks expect.
class ContentCommands : public test::ServiceCommands {
protected:
    // Drops the session, so the tests below can check that commands needing sign-in fail as
    // unauthorized without sending anything, while public ones still work.
    void signed_out() { st->api->put_session(std::nullopt); }

    // Sends each body (empty: status 204) and compares the written answer (null: malformed).
    template <class F>
    void table(const char* method, const char* path, F&& command,
               std::initializer_list<std::pair<const char*, const char*>> cases) {
        // Each case pairs a raw answer body with the expected serialized result, or with nullptr
        // when the body must be refused.
        for (const auto& [body, want] : cases) {
            SCOPED_TRACE(body);
            // An empty body has '\0' as its first character, so "" is served as a 204 with no
            // content; any other body is served as a 200.
            service.reply(method, path, body[0] ? 200 : 204, body);
            auto r = command();
            // A null expectation means the command must fail as an internal error whose message
            // starts "malformed data: "; continue skips the success checks for that case.
            if (!want) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), Kind::internal) << r.error().debug();
                EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
                continue;
            }
            ASSERT_TRUE(r) << r.error().debug();
            // The result is turned back into a value and written, so the expected text fixes the
            // record's own member order and defaults, whatever order or extra members the answer
            // had.
            EXPECT_EQ(json::write(json::to_value(*r)), want);
        }
    }

    // Every request so far was `method path` without a bearer token.
    void expect_public(const char* method, const char* target) {
        // Checks every logged request since the last clear, so a test must clear the log after any
        // signed-in request; with an empty log the check passes without testing anything.
        for (const auto& req : service.requests()) {
            EXPECT_EQ(req.method, method);
            EXPECT_EQ(req.target, target);
            EXPECT_FALSE(req.header("Authorization"));
            EXPECT_EQ(req.body, "");
        }
    }
};

// The health answer may be an object or a positional array (status, database, redis, version);
// only status is required, and a 503 turns into a "down" record instead of an error.
TEST_F(ContentCommands, HealthRecordsAndTheDownAnswer) {
    auto health = [&] { return api_health(*st); };
    // Unknown members such as uptime are dropped, and a one-element array fills the rest with
    // null; an empty or five-element array, a null or missing status, a duplicate key, trailing
    // text, a numeric version and an empty 204 are all refused.
    table("GET", "/health", health,
          {{R"({"status":"ok"})", R"({"status":"ok","database":null,"redis":null,"version":null})"},
           {R"({"uptime":5,"version":"2.0","redis":"ok","database":"ok","status":"ok"})",
            R"({"status":"ok","database":"ok","redis":"ok","version":"2.0"})"},
           {R"(["ok",null,null,"2.0"])", R"({"status":"ok","database":null,"redis":null,"version":"2.0"})"},
           {R"(["ok"])", R"({"status":"ok","database":null,"redis":null,"version":null})"},
           {"[]", nullptr},
           {R"(["ok",null,null,null,null])", nullptr},
           {R"({"status":null})", nullptr},
           {R"({"database":"ok"})", nullptr},
           {R"({"status":"ok","status":"ok"})", nullptr},
           {R"({"status":"ok"} x)", nullptr},
           {R"({"status":"ok","version":2})", nullptr},
           {"", nullptr}});
    signed_out();
    // Clearing the log leaves only the next request for expect_public to check, proving health is
    // sent without a token even while signed out.
    service.clear_log();
    service.reply("GET", "/health", 200, R"({"status":"ok"})");
    EXPECT_TRUE(api_health(*st));
    expect_public("GET", "/health");

    // A 503 is read as "service down" and still succeeds, whereas a 500 stays an api error
    // carrying its status, and a 429 with Retry-After becomes rate_limited.
    service.reply("GET", "/health", 503, R"({"code":"maintenance","title":"Service unavailable"})");
    EXPECT_EQ(json::write(json::to_value(*api_health(*st))),
              R"({"status":"down","database":null,"redis":null,"version":null})");
    service.reply("GET", "/health", 500, R"({"code":"internal"})");
    auto failed = api_health(*st);
    ASSERT_FALSE(failed);
    auto e = failed.error();
    EXPECT_EQ(e.kind(), Kind::api);
    EXPECT_EQ(e.status(), 500);
    service.reply("GET", "/health", 429, "", {{"Retry-After", "3"}});
    EXPECT_EQ(test::error_kind(api_health(*st)), Kind::rate_limited);
}

TEST(ContentOffline, HealthOfAnUnreachableServiceIsANetworkError) {
    // The base address points at a port with nothing listening, so every request fails before
    // reaching any service.
    test::TestApp app{{{"QELM_API_BASE", fmt::format("http://127.0.0.1:{}", test::closed_port())}}};
    auto st = app.start().value();
    // With no service reachable, health fails as a network error, but the ads configuration falls
    // back to the default (ads off) rather than failing.
    EXPECT_EQ(test::error_kind(api_health(*st)), Kind::network);
    EXPECT_EQ(json::to_value(*ads_config(*st)), json::to_value(AdsConfig{}));
    // News: the fetch's failure without a copy, the copy once there is one.
    EXPECT_EQ(test::error_kind(news_get(*st)), Kind::network);
    // Once a copy exists in the cache folder, news_get answers it marked cached=true with the
    // stored fetched_at of 7, even though the written feed said false.
    qelm::content::write_news_cache(st->paths.cache_dir / "news.json", NewsFeed{{}, false, 7});
    EXPECT_EQ(json::write(json::to_value(*news_get(*st))), R"({"items":[],"cached":true,"fetched_at":7})");
}

// Entitlements need the session; missing members take defaults and unknown ones are dropped at
// every level, but a wrongly typed member is refused.
TEST_F(ContentCommands, EntitlementsAreReadStrictlyAndNeedTheSession) {
    auto ent = [&] { return me_entitlements(*st); };
    // A missing qelm_plus becomes an inactive record, and a null owned_cosmetics becomes []; since
    // keeps any JSON value and is written with sorted keys, so {"b":1,"a":[2]} comes back as
    // {"a":[2],"b":1}. A null qelm_plus, a null or string active, and non-string cosmetic ids are
    // refused.
    table("GET", "/me/entitlements", ent,
          {{"{}", R"({"qelm_plus":{"active":false,"since":null,"until":null,"source":null},"owned_cosmetics":[]})"},
           {R"({"qelm_plus":{"active":true},"owned_cosmetics":null})",
            R"({"qelm_plus":{"active":true,"since":null,"until":null,"source":null},"owned_cosmetics":[]})"},
           {R"({"x":1,"qelm_plus":{"y":2,"active":true,"since":"2026-01-01","until":1767225600,"source":"gift"},"owned_cosmetics":["a","b"]})",
            R"({"qelm_plus":{"active":true,"since":"2026-01-01","until":1767225600,"source":"gift"},"owned_cosmetics":["a","b"]})"},
           {R"({"qelm_plus":{"since":{"b":1,"a":[2]}}})",
            R"({"qelm_plus":{"active":false,"since":{"a":[2],"b":1},"until":null,"source":null},"owned_cosmetics":[]})"},
           {R"({"qelm_plus":null})", nullptr},
           {R"({"qelm_plus":{"active":null}})", nullptr},
           {R"({"qelm_plus":{"active":"true"}})", nullptr},
           {R"({"owned_cosmetics":["a",7]})", nullptr},
           {R"({"owned_cosmetics":["a",null]})", nullptr},
           {"", nullptr}});
    // The last request of the table carried the base fixture's bearer token.
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer acc-1");

    signed_out();
    service.clear_log();
    EXPECT_EQ(test::error_kind(me_entitlements(*st)), Kind::unauthorized);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(ContentCommands, AdsConfigurationOrAdsSwitchedOff) {
    // The serialized default configuration is the answer for "ads off"; the next check pins its
    // member order.
    const std::string off = json::write(json::to_value(AdsConfig{}));
    EXPECT_EQ(off,
              R"({"enabled":false,"slots":[],"frame_url":null,"network":null,"network_id":null,"personalised_requires_consent":false,"why_url":null,"house_ads":[]})");
    auto ads = [&] { return ads_config(*st); };
    // A slot without enabled defaults to true with zero width and height; 4294967295, the largest
    // unsigned 32-bit value, is accepted as a width, and unknown members such as z, x and extra
    // are dropped. Null slot and house ad lists become empty.
    table("GET", "/ads/config", ads,
          {{"{}", off.c_str()},
           {R"({"enabled":true,"slots":[{"id":"s"},{"id":"t","enabled":false,"width":4294967295,"height":250,"z":1}],"frame_url":"https://f","network":"n","network_id":"i","personalised_requires_consent":true,"why_url":"https://w","house_ads":[{"id":"h","image_url":"https://i","link_url":"https://l","alt":"A","x":0}],"extra":[]})",
            R"({"enabled":true,"slots":[{"id":"s","enabled":true,"width":0,"height":0},{"id":"t","enabled":false,"width":4294967295,"height":250}],"frame_url":"https://f","network":"n","network_id":"i","personalised_requires_consent":true,"why_url":"https://w","house_ads":[{"id":"h","image_url":"https://i","link_url":"https://l","alt":"A"}]})"},
           {R"({"enabled":true,"slots":null,"house_ads":null})",
            R"({"enabled":true,"slots":[],"frame_url":null,"network":null,"network_id":null,"personalised_requires_consent":false,"why_url":null,"house_ads":[]})"}});
    // Every fault switches all ads off, with no error.
    for (const char* body : {R"({"enabled":true,"slots":[{"id":"s","width":300.5}]})",
                             R"({"enabled":true,"slots":[{"id":"s","width":-1}]})",
                             R"({"enabled":true,"slots":[{"id":"s","width":4294967296}]})",
                             R"({"enabled":true,"slots":[{"id":"s","width":"300"}]})",
                             R"({"enabled":null})",
                             R"({"enabled":true,"house_ads":[{"id":"h","image_url":"i","link_url":"l"}]})",
                             R"({"enabled":true,"house_ads":[{"id":"h","image_url":"i","link_url":null,"alt":"a"}]})",
                             ""}) {
        // A fractional, negative, too large (4294967296) or string width, a null enabled, a house
        // ad missing alt or with a null link, and an empty 204 all give the "off" answer, never an
        // error.
        SCOPED_TRACE(body);
        service.reply("GET", "/ads/config", body[0] ? 200 : 204, body);
        EXPECT_EQ(json::write(json::to_value(*ads_config(*st))), off);
    }
    // Error statuses, a 429 included, also give "off" without an error.
    for (int status : {500, 404, 429}) {
        service.reply("GET", "/ads/config", status, R"({"code":"x"})");
        EXPECT_EQ(json::write(json::to_value(*ads_config(*st))), off);
    }
    // Every ads request of this test, the table's included, went out without a token.
    expect_public("GET", "/ads/config");
}

TEST_F(ContentCommands, ShopCatalogue) {
    auto catalog = [&] { return shop_catalog(*st); };
    // The serialized product when only id is given: strings default to "", numbers to 0, flags to
    // false and preview_key to null.
    const char* bare_product =
        R"({"id":"p","kind":"","cosmetic_ids":[],"name":"","description":"","price_cents":0,"qelm_plus_only":false,"qelm_plus_discount_pct":0,"featured":false,"preview_key":null,"rarity":"","new":false})";
    // The catalogue is public and read strictly: an array is read positionally, so ["EUR"] sets
    // only the currency; products and perks need an id, and perks may be objects or positional
    // arrays (id, title) with description and icon defaulting to "".
    table("GET", "/shop/catalog", catalog,
          {{"{}", R"({"currency":"","subscription":null,"products":[]})"},
           {R"({"subscription":null,"products":null})", R"({"currency":"","subscription":null,"products":[]})"},
           {R"(["EUR"])", R"({"currency":"EUR","subscription":null,"products":[]})"},
           {R"({"products":[{"id":"p"}]})", fmt::format(R"({{"currency":"","subscription":null,"products":[{}]}})", bare_product).c_str()},
           {R"({"currency":"EUR","x":{},"subscription":{"id":"plus","name":"Plus","price_monthly_cents":499,"price_yearly_cents":3999,"perks":[{"id":"k","title":"T","icon":"star","y":1},["k2","T2"]]},"products":[{"new":true,"rarity":"epic","preview_key":"c1","featured":true,"qelm_plus_discount_pct":20,"qelm_plus_only":true,"price_cents":-100,"description":"D","name":"N","cosmetic_ids":["c1","c2"],"kind":"bundle","id":"b","extra":1}]})",
            R"({"currency":"EUR","subscription":{"id":"plus","name":"Plus","price_monthly_cents":499,"price_yearly_cents":3999,"perks":[{"id":"k","title":"T","description":"","icon":"star"},{"id":"k2","title":"T2","description":"","icon":""}]},"products":[{"id":"b","kind":"bundle","cosmetic_ids":["c1","c2"],"name":"N","description":"D","price_cents":-100,"qelm_plus_only":true,"qelm_plus_discount_pct":20,"featured":true,"preview_key":"c1","rarity":"epic","new":true}]})"},
           {R"({"subscription":{"id":"s","perks":null}})",
            R"({"currency":"","subscription":{"id":"s","name":"","price_monthly_cents":0,"price_yearly_cents":0,"perks":[]},"products":[]})"},
           {R"({"products":[{"kind":"bundle"}]})", nullptr},
           {R"({"subscription":{"id":"s","perks":[{"title":"t"}]}})", nullptr},
           {R"({"products":[{"id":"p","price_cents":4.99}]})", nullptr},
           {R"({"products":[{"id":"p","price_cents":"499"}]})", nullptr},
           {R"({"products":[{"id":"p","price_cents":1e2}]})", nullptr},
           {R"({"products":[{"id":"p","price_cents":9223372036854775808}]})", nullptr},
           {R"({"products":[{"id":"p","featured":null}]})", nullptr},
           {R"({"products":[{"id":"p","cosmetic_ids":["a",null]}]})", nullptr},
           {R"({"products":["p"]})", nullptr},
           {R"({"currency":"EUR","currency":"USD"})", nullptr},
           {R"(["EUR",null,[],1])", nullptr},
           {R"("EUR")", nullptr},
           {"5", nullptr},
           {"", nullptr}});
    expect_public("GET", "/shop/catalog");
    // The catalogue also works without a session.
    signed_out();
    service.reply("GET", "/shop/catalog", 200, "{}");
    EXPECT_TRUE(shop_catalog(*st));
}

TEST_F(ContentCommands, PaymentMethods) {
    auto methods = [&] { return shop_payment_methods(*st); };
    // Methods may be objects or positional arrays (id, name, available, note); name defaults to
    // "", available to false and note to null, and unknown members such as fee are dropped. A null
    // available, a missing id and an object instead of a list are refused.
    table("GET", "/shop/payment-methods", methods,
          {{"[]", "[]"},
           {R"([{"id":"card"},{"note":null,"available":true,"name":"PayPal","id":"pp","fee":1},["sepa","SEPA",false,"Coming soon"]])",
            R"([{"id":"card","name":"","available":false,"note":null},{"id":"pp","name":"PayPal","available":true,"note":null},{"id":"sepa","name":"SEPA","available":false,"note":"Coming soon"}])"},
           {R"([{"id":"card","available":null}])", nullptr},
           {R"([{"name":"x"}])", nullptr},
           {R"({"id":"card"})", nullptr},
           {"", nullptr}});
    expect_public("GET", "/shop/payment-methods");
}

TEST_F(ContentCommands, CheckoutSendsOneChoiceAndAnswersTheServiceValue) {
    using Opt = std::optional<std::string>;
    // Neither choice, both choices, or both given as empty strings are refused locally; the choice
    // is judged by whether each optional is present, not by its text, since a lone empty
    // subscription is accepted further down.
    for (auto [product, subscription] : {std::pair<Opt, Opt>{}, std::pair<Opt, Opt>{"p", "s"},
                                         std::pair<Opt, Opt>{"", ""}}) {
        expect_error(shop_checkout(*st, product, subscription, "card"), Kind::invalid,
                     "Choose a product or a subscription");
    }
    EXPECT_TRUE(nothing_sent());

    // The checkout answer is passed back as plain JSON, written with keys sorted at every level.
    service.reply("POST", "/shop/checkout", 200, R"({"z":1,"a":{"d":2,"c":3}})");
    auto answer = shop_checkout(*st, "p1", std::nullopt, "card");
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(json::write(*answer), R"({"a":{"c":3,"d":2},"z":1})");
    auto req = only_request();
    // Only the chosen member goes into the body beside method, with keys in sorted order; the
    // absent subscription is left out rather than sent as null.
    EXPECT_EQ(req.body, R"({"method":"card","product_id":"p1"})");
    EXPECT_EQ(req.header("Authorization"), "Bearer acc-1");

    service.clear_log();
    // A 204 answer gives a null value, not an error.
    service.reply("POST", "/shop/checkout", 204);
    EXPECT_EQ(shop_checkout(*st, std::nullopt, "", "")->is_null(), true);
    EXPECT_EQ(only_request().body, R"({"method":"","subscription":""})");

    // The service's error code selects the displayed message, and the error keeps both the HTTP
    // status and the code.
    service.reply("POST", "/shop/checkout", 503, R"({"code":"payments_coming_soon","title":"Service unavailable"})");
    auto refused = shop_checkout(*st, std::nullopt, "plus", "card");
    ASSERT_FALSE(refused);
    auto e = refused.error();
    expect_error(e, Kind::api, "Payments are coming soon.");
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.code(), "payments_coming_soon");

    // A 200 whose body is not JSON is refused as malformed data, whatever Content-Type it claims.
    service.reply("POST", "/shop/checkout", 200, "not json", {{"Content-Type", "text/plain"}});
    EXPECT_TRUE(test::error_of(shop_checkout(*st, "p", std::nullopt, "card"), &AppError::display)
                    .value_or("")
                    .starts_with("malformed data: "));

    signed_out();
    service.clear_log();
    EXPECT_EQ(test::error_kind(shop_checkout(*st, "p", std::nullopt, "card")), Kind::unauthorized);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(ContentCommands, CosmeticsCatalogue) {
    auto catalog = [&] { return cosmetics_catalog(*st); };
    // Catalogue entries need id, name and kind; a null slot becomes "", absent links and colour
    // are null, price is dropped, and render keeps any JSON value with sorted keys. An entry
    // without kind, a numeric preview_url, a duplicate kind and an object instead of a list are
    // refused.
    table("GET", "/cosmetics", catalog,
          {{"[]", "[]"},
           {R"([{"id":"c","name":"C","kind":"cape","slot":null,"price":5}])",
            R"([{"id":"c","name":"C","kind":"cape","slot":"","rarity":"","asset_url":null,"preview_url":null,"texture_url":null,"emissive_url":null,"model_url":null,"render":null,"color":null,"description":""}])"},
           {R"([{"description":"D","color":"#0B5BD3","render":{"scale":2,"glow":true},"model_url":"m","emissive_url":"e","texture_url":"t","preview_url":"p","asset_url":"a","rarity":"epic","slot":"back","kind":"wings","name":"W","id":"w"},{"id":"x","name":"X","kind":"hat","render":[1,2.5]}])",
            R"([{"id":"w","name":"W","kind":"wings","slot":"back","rarity":"epic","asset_url":"a","preview_url":"p","texture_url":"t","emissive_url":"e","model_url":"m","render":{"glow":true,"scale":2},"color":"#0B5BD3","description":"D"},{"id":"x","name":"X","kind":"hat","slot":"","rarity":"","asset_url":null,"preview_url":null,"texture_url":null,"emissive_url":null,"model_url":null,"render":[1,2.5],"color":null,"description":""}])"},
           {R"([{"id":"a","name":"A","kind":"cape"},{"id":"b","name":"B"}])", nullptr},
           {R"([{"id":"a","name":"A","kind":"cape","preview_url":5}])", nullptr},
           {R"([{"id":"a","name":"A","kind":"cape","kind":"hat"}])", nullptr},
           {R"({"id":"a","name":"A","kind":"cape"})", nullptr},
           {"", nullptr}});
    expect_public("GET", "/cosmetics");
    signed_out();
    service.reply("GET", "/cosmetics", 200, "[]");
    EXPECT_TRUE(cosmetics_catalog(*st));
}

TEST_F(ContentCommands, MyCosmeticsReading) {
    auto mine = [&] { return cosmetics_mine(*st); };
    // Owned entries may be strings or objects with a string id; entries of any other shape are
    // skipped, while an empty string is kept. In equipped a repeated slot keeps its later value
    // ("c" over "x") and slots are written sorted; owned must be present, and null or numeric slot
    // values are refused.
    table("GET", "/me/cosmetics", mine,
          {{R"({"owned":["a",{"id":"b","acquired_at":"t"},{"name":"c"},7,null,[],{"id":5},""],"equipped":{"hat":"h","cape":"x","cape":"c"}})",
            R"({"owned":["a","b",""],"equipped":{"cape":"c","hat":"h"}})"},
           {R"({"owned":null,"equipped":null})", R"({"owned":[],"equipped":{}})"},
           {R"({"owned":[]})", R"({"owned":[],"equipped":{}})"},
           {R"({"equipped":{}})", nullptr},
           {R"({"owned":{},"equipped":{}})", nullptr},
           {R"({"owned":[],"equipped":[]})", nullptr},
           {R"({"owned":[],"equipped":{"cape":null}})", nullptr},
           {R"({"owned":[],"equipped":{"cape":1}})", nullptr},
           {"", nullptr}});
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer acc-1");
    signed_out();
    service.clear_log();
    EXPECT_EQ(test::error_kind(cosmetics_mine(*st)), Kind::unauthorized);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(ContentCommands, EquipSendsTheWholeNewSet) {
    using Map = std::map<std::string, std::string>;
    // Each case gives the current set the service reports, the slots asked for and the exact PUT
    // body expected.
    struct Case {
        const char* current;
        Map wanted;
        const char* body;
    };
    // The PUT always carries every slot: asked-for slots take the new value, current slots not
    // asked for are sent as null, and new slots are added; an empty request clears every current
    // slot. A current answer without equipped counts as an empty set.
    const Case cases[] = {
        {R"({"owned":[],"equipped":{"hat":"Y","cape":"X"}})", {}, R"({"equipped":{"cape":null,"hat":null}})"},
        {R"({"owned":[],"equipped":{"cape":"X","hat":"Y"}})", {{"cape", "Z"}}, R"({"equipped":{"cape":"Z","hat":null}})"},
        {R"({"owned":[],"equipped":{}})", {{"wings", "W"}}, R"({"equipped":{"wings":"W"}})"},
        {R"({"owned":[],"equipped":{"cape":"X"}})", {{"cape", "X"}}, R"({"equipped":{"cape":"X"}})"},
        {R"({"owned":["a"]})", {{"tail", ""}}, R"({"equipped":{"tail":""}})"},
    };
    // One PUT answer serves all cases; it is read like the owned list, so the object entry
    // {"id":"a"} comes back as "a".
    service.reply("PUT", "/me/cosmetics/equipped", 200, R"({"owned":[{"id":"a"}],"equipped":{"cape":"Z"}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        service.reply("GET", "/me/cosmetics", 200, c.current);
        // The GET reply is set first and the log cleared after, so exactly the current-set read
        // and the change are logged, in that order.
        service.clear_log();
        auto r = cosmetics_equip(*st, c.wanted);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(json::write(json::to_value(*r)), R"({"owned":["a"],"equipped":{"cape":"Z"}})");
        auto log = service.requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].method + " " + log[0].target, "GET /me/cosmetics");
        EXPECT_EQ(log[1].method + " " + log[1].target, "PUT /me/cosmetics/equipped");
        EXPECT_EQ(log[1].body, c.body);
        EXPECT_EQ(log[1].header("Authorization"), "Bearer acc-1");
    }

    // A failed or unreadable current set sends no change.
    for (auto [status, body] : {std::pair{200, R"({"equipped":{}})"}, std::pair{500, R"({"code":"internal"})"}}) {
        service.reply("GET", "/me/cosmetics", status, body);
        service.clear_log();
        EXPECT_FALSE(cosmetics_equip(*st, {{"cape", "X"}}));
        EXPECT_EQ(service.count("PUT", "/me/cosmetics/equipped"), 0u);
    }

    service.reply("GET", "/me/cosmetics", 200, R"({"owned":[]})");
    service.reply("PUT", "/me/cosmetics/equipped", 204);
    // A 204 to the change leaves no set to read, so the command fails as internal even though the
    // read succeeded.
    EXPECT_EQ(test::error_kind(cosmetics_equip(*st, {})), Kind::internal);
    // Each error code of the change selects its own displayed message.
    service.reply("PUT", "/me/cosmetics/equipped", 400, R"({"code":"wrong_slot"})");
    expect_error(cosmetics_equip(*st, {{"cape", "hat_1"}}), Kind::api, "That cosmetic does not go in that slot");
    service.reply("PUT", "/me/cosmetics/equipped", 403, R"({"code":"cosmetic_not_owned"})");
    expect_error(cosmetics_equip(*st, {{"cape", "c"}}), Kind::api, "You don't own that cosmetic");
}

// ---- news ----------------------------------------------------------------------------

class NewsCommand : public ContentCommands {
protected:
    fs::path cache() const { return st->paths.cache_dir / "news.json"; }
    std::string three_items() const {
        // Three items covering a plain url, a slug with no link, and a link_url with a null
        // summary.
        return R"([{"id":"1","title":"A","url":"https://x/1"},{"id":"2","title":"B","slug":"spring-update"},{"id":"3","title":"C","link_url":"https://x/3","summary":null}])";
    }
};

TEST_F(NewsCommand, FreshItemsAreAnsweredAndCached) {
    // The trailing slashes of the web address are expected to be trimmed when building slug links.
    st->config.web_base = "https://web.example//";
    service.reply("GET", "/news", 200, three_items());
    const auto before = fsutil::now_unix();
    auto feed = news_get(*st);
    ASSERT_TRUE(feed) << feed.error().debug();
    // The fetch asks for at most 12 items and is public.
    expect_public("GET", "/news?limit=12");
    EXPECT_FALSE(feed->cached);
    // fetched_at is a fresh Unix time taken between the two clock readings around the fetch.
    EXPECT_GE(feed->fetched_at, before);
    EXPECT_LE(feed->fetched_at, fsutil::now_unix());
    // Item 1 keeps its url, item 2 gets the trimmed web address plus "/news#" and the slug, item
    // 3's link_url becomes url, and a null summary becomes "".
    const std::string items =
        R"([{"id":"1","slug":null,"title":"A","summary":"","body_md":"","image_url":null,"url":"https://x/1","tag":null,"published_at":null},)"
        R"({"id":"2","slug":"spring-update","title":"B","summary":"","body_md":"","image_url":null,"url":"https://web.example/news#spring-update","tag":null,"published_at":null},)"
        R"({"id":"3","slug":null,"title":"C","summary":"","body_md":"","image_url":null,"url":"https://x/3","tag":null,"published_at":null}])";
    EXPECT_EQ(json::write(json::to_value(*feed)),
              fmt::format(R"({{"items":{},"cached":false,"fetched_at":{}}})", items, feed->fetched_at));

    // The file: the same feed, pretty, without a final line break.
    NewsFeed stored = feed.value();
    // The cache holds the same feed in pretty form with no temporary or mock-mode file left
    // behind.
    EXPECT_EQ(test::TempDir::read(cache()), json::write_pretty(json::to_value(stored)));
    EXPECT_TRUE(test::TempDir::read(cache()).starts_with("{\n  \"items\": [\n    {\n      \"id\": \"1\","));
    EXPECT_FALSE(fs::exists(st->paths.cache_dir / "news.json.tmp"));
    EXPECT_FALSE(fs::exists(st->paths.cache_dir / "news-mock.json"));

    // A link given as empty stays; without a slug the news page itself.
    service.reply("GET", "/news", 200, R"([{"id":"4","title":"D","url":""},{"id":"5","title":"E"}])");
    feed = news_get(*st);
    EXPECT_EQ(feed->items[0].url, "");
    EXPECT_EQ(feed->items[1].url, "https://web.example/news");
}

TEST_F(NewsCommand, AFolderAnotherProcessMovedTheDataAwayFromGetsNoCopy) {
    const test::TempDir elsewhere;
    ASSERT_TRUE(datadir::write_location(st->paths.app_dir / datadir::location_file, elsewhere.path()));
    // The cache folder is removed to match the state a data move leaves behind.
    fs::remove_all(st->paths.cache_dir);  // as the move's clean-up leaves it
    service.reply("GET", "/news", 200, three_items());
    // The fetch still answers fresh items, but no copy is written into the old folder and the
    // folder is not recreated.
    auto feed = news_get(*st);
    ASSERT_TRUE(feed) << feed.error().debug();
    EXPECT_EQ(feed->items.size(), 3u);
    EXPECT_FALSE(fs::exists(st->paths.cache_dir));
}

TEST_F(NewsCommand, FailuresFallBackToTheCachedCopy) {
    // No copy yet: the fetch's own failure.
    service.reply("GET", "/news", 200, R"({"items":[]})");
    EXPECT_TRUE(test::error_of(news_get(*st), &AppError::display).value_or("").starts_with("malformed data: "));
    service.reply("GET", "/news", 429, "");
    EXPECT_EQ(test::error_kind(news_get(*st)), Kind::rate_limited);

    // A cached item keeps its null link; the file's own `cached` does not count.
    const std::string file =
        R"({"items":[{"id":"c","slug":"s","title":"Cached","summary":"","body_md":"","image_url":null,"url":null,"tag":null,"published_at":null}],"cached":false,"fetched_at":1700000000})";
    // The folder is created first because put cannot create missing directories.
    fs::create_directories(st->paths.cache_dir);
    put(cache(), file);
    // Each failure: a 500, an object, an item with both url and link_url, an item without title,
    // and an empty 204; each answers the stored copy unchanged and leaves the file as written.
    const char* failures[][2] = {
        {"500", R"({"code":"internal"})"},
        {"200", R"({"items":[]})"},
        {"200", R"([{"id":"1","title":"A","url":"u","link_url":"v"}])"},
        {"200", R"([{"id":"1"}])"},
        {"204", ""},
    };
    for (const auto& [status, body] : failures) {
        SCOPED_TRACE(body);
        service.reply("GET", "/news", std::atoi(status), body);
        auto feed = news_get(*st);
        ASSERT_TRUE(feed) << feed.error().debug();
        EXPECT_EQ(json::write(json::to_value(*feed)),
                  R"({"items":[{"id":"c","slug":"s","title":"Cached","summary":"","body_md":"","image_url":null,"url":null,"tag":null,"published_at":null}],"cached":true,"fetched_at":1700000000})");
        EXPECT_EQ(test::TempDir::read(cache()), file);
    }

    // An unusable copy: the fetch's failure, and the file stays as it is.
    for (const std::string& bad : std::vector<std::string>{R"({"items":[],"cached":false})",
                                                           R"({"items":[],"cached":false,"fetched_at":null})",
                                                           file.substr(0, 40)}) {
        put(cache(), bad);
        service.reply("GET", "/news", 502, R"({"code":"bad_gateway"})");
        auto failed = news_get(*st);
        ASSERT_FALSE(failed);
        auto e = failed.error();
        EXPECT_EQ(e.kind(), Kind::api);
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(test::TempDir::read(cache()), bad);
    }

    // An empty list replaces the copy, and is what a later failure answers.
    service.reply("GET", "/news", 200, "[]");
    EXPECT_TRUE(news_get(*st)->items.empty());
    service.reply("GET", "/news", 500, "");
    auto feed = news_get(*st);
    ASSERT_TRUE(feed);
    EXPECT_TRUE(feed->cached);
    EXPECT_TRUE(feed->items.empty());
}

TEST_F(NewsCommand, AnUnwritableOfflineCopyStillAnswersFresh) {
    // A stray file at the cache folder is kept aside and the folder made; a folder where the copy
    // belongs still cannot be written.
    fs::create_directories(cache());
    put(cache() / "kept", "the player's");
    service.reply("GET", "/news", 200, three_items());
    // The fresh answer still succeeds, uncached, and the directory at the copy's path is left in
    // place.
    auto feed = news_get(*st);
    ASSERT_TRUE(feed) << feed.error().debug();
    EXPECT_FALSE(feed->cached);
    EXPECT_EQ(feed->items.size(), 3u);
    EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(NewsCommand, AModeSwitchDuringTheRequestKeepsTheAnswerOutOfTheCache) {
    // The service answers while the launcher switches to mock mode.
    service.route("GET", "/news", [this](const httplib::Request&, httplib::Response& res) {
        st->api->set_mock_mode(true);
        res.set_content(three_items(), "application/json");
    });
    auto feed = news_get(*st);
    ASSERT_TRUE(feed) << feed.error().debug();
    EXPECT_EQ(feed->items.size(), 3u);
    // The answer is returned, but neither the normal nor the mock-mode copy is written.
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_FALSE(fs::exists(st->paths.cache_dir / "news-mock.json"));
}

TEST_F(NewsCommand, OverlappingWritesLeaveAWholeFile) {
    const auto file = st->paths.cache_dir / "news.json";
    std::vector<std::thread> writers;
    // Four threads each write 25 feeds of 1, 4, 7 or 10 items to one file, so writes of different
    // lengths overlap.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                qelm::content::NewsFeed feed;
                // Every item has id "i" and title "T"; only the item count and fetched_at differ
                // between writes.
                feed.items.resize(static_cast<std::size_t>(t * 3 + 1), qelm::content::NewsItem{"i", {}, "T"});
                feed.fetched_at = static_cast<std::uint64_t>(i);
                qelm::content::write_news_cache(file, feed);
            }
        });
    }
    for (auto& w : writers) w.join();
    // After all writers finish, the file must still read as one whole feed, never a mix or a
    // partial write.
    EXPECT_TRUE(qelm::content::read_news_cache(file));
}

}  // namespace
}  // namespace qelm::commands::content
