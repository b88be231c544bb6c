/*
 * Tests for reading the launcher's configuration from an environment lookup: trimmed values, flag
 * spellings, the WebSocket URL built from the API base, and read_config's defaults, overrides and
 * the order in which it asks for variables. Each test builds its lookup from a map or a lambda and
 * checks the AppConfig that comes back. The developer flag gates several readings: QELM_MOCK, the
 * test CA file and the endpoints override are taken only in development runs. A broken endpoints
 * file fails instead of falling back to the real hosts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/build_config.hpp"
#include "core/config.hpp"
#include "support/test_app.hpp"

namespace qelm::lib {
namespace {

using test::env_of;

TEST(EnvTrimmed, UnsetBlankAndInvalidText) {
    // The blank value mixes a space, a tab and an ideographic space, so trimming covers Unicode
    // whitespace, not only ASCII.
    auto env = env_of({{"BLANK", " \t\u3000"}, {"SET", "  value \n"}, {"BAD", "a\xff"}, {"EMPTY", ""}});
    EXPECT_EQ(env::trimmed(env, "SET", "x"), "value");
    // Set but blank gives none even with a default.
    EXPECT_EQ(env::trimmed(env, "BLANK", "x"), std::nullopt);
    EXPECT_EQ(env::trimmed(env, "EMPTY", "x"), std::nullopt);
    // Unset, or not UTF-8: the trimmed default, none when it is blank.
    EXPECT_EQ(env::trimmed(env, "UNSET", "  d "), "d");
    // Text that is not UTF-8 is treated like an unset variable and gives the default.
    EXPECT_EQ(env::trimmed(env, "BAD", "d"), "d");
    EXPECT_EQ(env::trimmed(env, "UNSET", "   "), std::nullopt);
    EXPECT_EQ(env::trimmed(env, "UNSET", std::nullopt), std::nullopt);
}

// No case folding and no trimming: only the exact strings "1", "yes" and "true" turn a flag on,
// and an unset flag is off.
TEST(EnvFlag, OnlyThreeExactSpellings) {
    for (const char* on : {"1", "yes", "true"}) EXPECT_TRUE(env::flag(std::string(on))) << on;
    for (const char* off : {"True", "YES", " 1", "1 ", "0", "on", "", "no"}) EXPECT_FALSE(env::flag(std::string(off))) << off;
    EXPECT_FALSE(env::flag(std::nullopt));
}

TEST(WsUrl, FollowsTheSchemeCaseSensitively) {
    EXPECT_EQ(ws_url_from("https://api.x/v1"), "wss://api.x/v1/ws");
    EXPECT_EQ(ws_url_from("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/ws");
    EXPECT_EQ(ws_url_from("HTTPS://api.x"), "HTTPS://api.x/ws");
    EXPECT_EQ(ws_url_from("api.x"), "api.x/ws");
}

TEST(ReadConfig, DefaultsWhenNothingIsSet) {
    AppConfig c = read_config(env_of({}));
    // Every base is built from the build-time domain when no variable is set.
    std::string domain = build::default_domain;
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.api_base, "https://api." + domain + "/v1");
    EXPECT_EQ(c.ws_url, "wss://api." + domain + "/v1/ws");
    EXPECT_EQ(c.web_base, "https://" + domain);
    EXPECT_FALSE(c.dev);
    EXPECT_FALSE(c.mock);
    // Built-in values left empty at build time mean "not configured".
    EXPECT_EQ(c.ms_client_id.has_value(), *build::ms_client_id != '\0');
    EXPECT_EQ(c.release_pubkey.has_value(), *build::release_pubkey != '\0');
}

TEST(ReadConfig, Table) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string domain, api_base, ws_url, web_base;
    };
    const Case cases[] = {
        // A blank domain reaches nothing, and the bases follow it.
        {{{"QELM_DOMAIN", "  "}}, "qelm.invalid", "https://api.qelm.invalid/v1", "wss://api.qelm.invalid/v1/ws",
         "https://qelm.invalid"},
        {{{"QELM_DOMAIN", " example.org "}}, "example.org", "https://api.example.org/v1",
         "wss://api.example.org/v1/ws", "https://example.org"},
        // A blank base falls back to the one built from the domain.
        {{{"QELM_DOMAIN", "d.test"}, {"QELM_API_BASE", "   "}, {"QELM_WEB_BASE", ""}}, "d.test",
         "https://api.d.test/v1", "wss://api.d.test/v1/ws", "https://d.test"},
        // Every trailing slash goes.
        {{{"QELM_DOMAIN", "d.test"}, {"QELM_API_BASE", "http://127.0.0.1:9/api///"}, {"QELM_WEB_BASE", "https://w//"}},
         "d.test", "http://127.0.0.1:9/api", "ws://127.0.0.1:9/api/ws", "https://w"},
        {{{"QELM_DOMAIN", "d.test"}, {"QELM_API_BASE", "Https://x/"}}, "d.test", "Https://x", "Https://x/ws",
         "https://d.test"},
    };
    for (const Case& k : cases) {
        AppConfig c = read_config(env_of(k.env));
        EXPECT_EQ(c.domain, k.domain);
        EXPECT_EQ(c.api_base, k.api_base);
        EXPECT_EQ(c.ws_url, k.ws_url);
        EXPECT_EQ(c.web_base, k.web_base);
    }
}

// Optional keys are trimmed when set, and a blank value, empty or whitespace only, gives none just
// as an unset one does.
TEST(ReadConfig, OptionalKeysBlankVersusUnset) {
    AppConfig set = read_config(env_of({{"QELM_MS_CLIENT_ID", " 00000000-0000-4000-8000-000000000000 "},
                                        {"QELM_UPDATER_PUBKEY", "dXBk"},
                                        {"QELM_RELEASE_PUBKEY", "cmVs"}}));
    EXPECT_EQ(set.ms_client_id, "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(set.updater_pubkey, "dXBk");
    EXPECT_EQ(set.release_pubkey, "cmVs");
    AppConfig blank =
        read_config(env_of({{"QELM_MS_CLIENT_ID", ""}, {"QELM_UPDATER_PUBKEY", " "}, {"QELM_RELEASE_PUBKEY", "\t"}}));
    EXPECT_EQ(blank.ms_client_id, std::nullopt);
    EXPECT_EQ(blank.updater_pubkey, std::nullopt);
    EXPECT_EQ(blank.release_pubkey, std::nullopt);
}

TEST(ReadConfig, MockOnlyWithDev) {
    struct Case {
        std::map<std::string, std::string> env;
        bool dev, mock;
    };
    // By row: QELM_MOCK alone stays off; "True" is not a flag, so dev and mock both stay off; dev
    // alone is no mock; and "on" is not a flag, so mock stays off even with dev.
    const Case cases[] = {
        {{{"QELM_MOCK", "1"}}, false, false},
        {{{"QELM_DEV", "True"}, {"QELM_MOCK", "1"}}, false, false},
        {{{"QELM_DEV", "1"}}, true, false},
        {{{"QELM_DEV", "true"}, {"QELM_MOCK", "yes"}}, true, true},
        {{{"QELM_DEV", "yes"}, {"QELM_MOCK", "on"}}, true, false},
    };
    for (const Case& k : cases) {
        AppConfig c = read_config(env_of(k.env));
        EXPECT_EQ(c.dev, k.dev);
        EXPECT_EQ(c.mock, k.mock);
    }
}

TEST(ReadConfig, ReadsEachVariableOnceInOrder) {
    std::vector<std::string> asked;
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
        asked.emplace_back(name);
        if (std::string_view(name) == "QELM_DEV") return "1";
        return std::nullopt;
    };
    read_config(env);
    // With QELM_DEV set there are nine lookups, each name asked once in this order, and QELM_MOCK
    // is asked only after the developer flag.
    EXPECT_EQ(asked, (std::vector<std::string>{"QELM_DOMAIN", "QELM_API_BASE", "QELM_DEV", "QELM_WEB_BASE",
                                               "QELM_MS_CLIENT_ID", "QELM_UPDATER_PUBKEY", "QELM_RELEASE_PUBKEY",
                                               "QELM_MOCK", "QELM_MS_REDIRECT"}));
    // Without the developer flag QELM_MOCK is never read.
    asked.clear();
    EnvLookup no_dev = [&](const char* name) -> std::optional<std::string> {
        asked.emplace_back(name);
        return std::nullopt;
    };
    read_config(no_dev);
    // Without the developer flag, eight lookups are made and QELM_MOCK is not among them.
    EXPECT_EQ(asked.size(), 8u);
    EXPECT_EQ(std::ranges::count(asked, "QELM_MOCK"), 0);
    // The sign-in's redirect is read with the others, raw, in any mode.
    EXPECT_EQ(read_config(env_of({{"QELM_MS_REDIRECT", " http://localhost:4000/x "}})).ms_redirect,
              " http://localhost:4000/x ");
    EXPECT_EQ(read_config(no_dev).ms_redirect, std::nullopt);
}

// The CA file is read only when the development argument is true; it is trimmed, and a blank value
// gives none.
TEST(ReadConfig, TestTrustAnchorOnlyInDevelopmentRuns) {
    auto env = env_of({{"QELM_TEST_CA_FILE", " /tmp/ca.pem "}});
    EXPECT_EQ(read_test_ca_file(env, false), std::nullopt);
    EXPECT_EQ(read_test_ca_file(env, true), "/tmp/ca.pem");
    EXPECT_EQ(read_test_ca_file(env_of({{"QELM_TEST_CA_FILE", " "}}), true), std::nullopt);
}

TEST(Endpoints, TestOverrideOnlyInDevelopmentRuns) {
    test::TempDir dir;
    auto file = dir.write("endpoints.json", R"({"identity": "http://127.0.0.1:4000/", "texture_host": "127.0.0.1",
                                               "unknown": 1})");
    auto env = env_of({{"QELM_TEST_ENDPOINTS", file.string()}});
    // Outside development, or with the variable unset, the result is the default endpoints.
    EXPECT_EQ(read_endpoints(env, false).value(), Endpoints{});
    EXPECT_EQ(read_endpoints(env_of({}), true).value(), Endpoints{});

    // The identity's trailing slash is removed, unknown keys are ignored, and keys the file leaves
    // out keep their defaults.
    Endpoints e = read_endpoints(env, true).value();
    EXPECT_EQ(e.identity, "http://127.0.0.1:4000");
    EXPECT_EQ(e.texture_host, "127.0.0.1");
    EXPECT_EQ(e.xsts, Endpoints{}.xsts);

    // A broken or missing file must not fall through to the real hosts.
    dir.write("bad.json", R"({"identity": 5})");
    for (const char* name : {"bad.json", "missing.json"}) {
        auto r = read_endpoints(env_of({{"QELM_TEST_ENDPOINTS", (dir / name).string()}}), true);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
        // Both a wrong type and a missing file fail as internal, with the variable's name leading
        // the text.
        EXPECT_TRUE(r.error().text().starts_with("QELM_TEST_ENDPOINTS: ")) << r.error().text();
    }
}

}  // namespace
}  // namespace qelm::lib
