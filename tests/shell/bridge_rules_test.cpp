/*
 * Tests for the rules guarding the page's bridge to the native side: which origin may call it, how
 * the per-run key is made and compared, how locale settings become language tags, and how scripts
 * for the page are built. The script tests check that outside text is written only as string data.
 */
#include "shell/bridge_rules.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/json.hpp"

namespace qelm::shell::bridge {
namespace {

// Matching is byte-exact. A trailing slash, other case, a port, a suffix, another scheme or a
// leading space each fail, and a null origin is refused.
TEST(BridgeRules, OnlyTheExactAppOriginMayCall) {
    EXPECT_TRUE(origin_allowed("qelm://localhost"));
    for (const char* o : {"null", "", "qelm://localhost/", "QELM://localhost", "qelm://LOCALHOST", "qelm://localhost:80",
                          "qelm://localhostx", "https://localhost", "https://ads.example", " qelm://localhost"})
        EXPECT_FALSE(origin_allowed(o)) << o;
    EXPECT_FALSE(origin_allowed(nullptr));
}

TEST(BridgeRules, KeysMatchExactly) {
    auto key = new_key();
    // A key is 64 lowercase hex characters, and two calls give different keys.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_key(), key);
    EXPECT_TRUE(key_matches(key, key));
    EXPECT_FALSE(key_matches(key.substr(0, 63), key));
    EXPECT_FALSE(key_matches(key + "0", key));
    EXPECT_FALSE(key_matches("", key));
    // An empty key never matches, not even another empty one.
    EXPECT_FALSE(key_matches("", ""));
    auto other = key;
    // Changing a single character in the middle must also fail.
    other[40] = other[40] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(key_matches(other, key));
}

TEST(BridgeRules, LocalesBecomeLanguageTags) {
    // The codeset after '.' and the modifier after '@' are dropped, and '_' becomes '-'. "C",
    // "POSIX", an empty string and anything with a space give an empty tag.
    std::map<std::string, std::string> cases{
        {"de_DE.UTF-8", "de-DE"}, {"de_DE.UTF-8@euro", "de-DE"}, {"en", "en"}, {"pt_BR", "pt-BR"},
        {"sr_RS@latin", "sr-RS"}, {"C", ""},                     {"C.UTF-8", ""}, {"POSIX", ""},
        {"", ""},                 {"x y", ""},
    };
    for (const auto& [locale, tag] : cases) EXPECT_EQ(locale_to_tag(locale), tag) << locale;
}

TEST(BridgeRules, PreferredLanguagesFollowTheEnvironmentsOrder) {
    // langs gives preferred_languages a lookup over a map instead of the real environment,
    // returning null for unset names.
    auto langs = [](std::map<std::string, std::string> env) {
        return preferred_languages([&](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    using L = std::vector<std::string>;
    // LANGUAGE's colon list comes first and LANG is still appended. A set LC_ALL alone decides,
    // while an empty LC_ALL counts as unset, so LC_MESSAGES is used next.
    EXPECT_EQ(langs({{"LANGUAGE", "de_DE:en:de"}, {"LANG", "fr_FR.UTF-8"}}), (L{"de-DE", "en", "de", "fr-FR"}));
    EXPECT_EQ(langs({{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "fr_FR"}}), (L{"it-IT"}));
    EXPECT_EQ(langs({{"LC_ALL", ""}, {"LC_MESSAGES", "es_ES"}, {"LANG", "fr_FR"}}), (L{"es-ES"}));
    // Empty list entries are skipped, and en-GB from LANG is not repeated.
    EXPECT_EQ(langs({{"LANGUAGE", "en_GB::en"}, {"LANG", "en_GB.UTF-8"}}), (L{"en-GB", "en"}));
    EXPECT_EQ(langs({{"LANG", "C.UTF-8"}}), L{});
    EXPECT_EQ(langs({}), L{});
}

TEST(BridgeRules, InitScriptDefinesFixedValues) {
    // Values are defined through a helper d as non-writable, non-enumerable, non-configurable
    // properties, with the language list frozen.
    auto script = init_script("abc123", {"de-DE", "en"});
    EXPECT_NE(script.find("d('__QELM_IPC_KEY__',\"abc123\")"), std::string::npos) << script;
    EXPECT_NE(script.find("d('__QELM_LANGS__',Object.freeze([\"de-DE\",\"en\"]))"), std::string::npos) << script;
    EXPECT_NE(script.find("writable:false,enumerable:false,configurable:false"), std::string::npos);
}

TEST(BridgeRules, EventScriptsCarryPayloadsAsData) {
    auto script = dispatch_script({{"game://log", json::write(json::Value("a\xE2\x80\xA8" "b</script>"))},
                                   {"auth://signed-out", "null"}});
    EXPECT_NE(script.find("window.__qelmDispatch(\"game://log\",\"a\\u2028b</script>\");"), std::string::npos)
        << script;
    EXPECT_NE(script.find("window.__qelmDispatch(\"auth://signed-out\",null);"), std::string::npos);
    // Events keep the given order, and the script ends with "void 0;" so it evaluates to
    // undefined.
    EXPECT_LT(script.find("game://log"), script.find("auth://signed-out"));
    EXPECT_TRUE(script.ends_with("void 0;"));
    // A quote in an event name stays inside its string.
    EXPECT_NE(dispatch_script({{"x\");evil(\"", "1"}}).find("(\"x\\\");evil(\\\"\",1)"), std::string::npos);
}

TEST(BridgeRules, WindowRequests) {
    auto parse = [](const char* text) { return parse_window_request(*json::parse(text)); };
    // Extra fields are ignored, but op is case-sensitive and must be a string in an object.
    // start_resize also needs an edge from the accepted set.
    EXPECT_EQ(parse(R"({"op":"show"})")->op, WindowOpKind::show);
    EXPECT_EQ(parse(R"({"op":"state","extra":1})")->op, WindowOpKind::state);
    auto resize = parse(R"({"op":"start_resize","edge":"se"})");
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->edge, "se");
    for (const char* bad : {R"({"op":"start_resize"})", R"({"op":"start_resize","edge":"x"})", R"({"op":"Show"})",
                            R"({"op":1})", R"({})", R"([])", R"("show")"})
        EXPECT_FALSE(parse(bad)) << bad;
}

}  // namespace
}  // namespace qelm::shell::bridge
