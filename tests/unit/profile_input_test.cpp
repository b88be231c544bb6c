/*
 * Tests how a profile input is read from JSON, validated, applied to a Profile, and how
 * launch-argument text is split into words. Validation cases are written as JSON text, go through
 * read and then validate_input, and are compared by their first failure sentence. apply_input and
 * split_launch_args are called directly on built values. A mismatch prints the input that caused
 * it.
 */
#include <gtest/gtest.h>

#include "records/profiles/input.hpp"
#include "support/failure.hpp"

namespace qelm::profiles {
namespace {

using Args = std::vector<std::string>;

// Parses the text into a JSON value, then decodes it. A parse error is passed through as the same
// Decoded failure, so syntax errors and shape errors reach callers the same way.
json::Decoded<ProfileInput> read(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) return std::unexpected(v.error());
    return json::decode<ProfileInput>(*v);
}

// The validation sentence for an input given as JSON; empty when it passes.
std::string verdict(std::string_view text) {
    auto in = read(text);
    // The "unreadable: " prefix matches no expected sentence, so JSON that fails to decode fails
    // its case instead of passing as empty.
    if (!in) return "unreadable: " + in.error();
    auto r = validate_input(*in);
    if (r) return "";
    // Every refusal must be of kind invalid. A refusal of another kind is still reported, and its
    // text is returned for comparison.
    EXPECT_EQ(r.error().kind(), AppError::Kind::invalid);
    return r.error().text();
}

// Only the first failing check is expected. For example, name "" with ui_mode "x" answers the name
// message, which shows the name is checked before the interface.
TEST(ProfileInput, ValidationAnswersTheFirstFailingCheck) {
    const std::string name48(48, 'n');
    std::string two_byte_48, two_byte_49;
    for (int i = 0; i < 48; ++i) two_byte_48 += "\u00e9";
    two_byte_49 = two_byte_48 + "\u00e9";
    const std::string v64(64, '1'), v65(65, '1');
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"{}", ""},
        {R"({"build_variant": "auto", "name": ""})", "Choose Vanilla or Modded"},
        {R"({"name": " \t\u3000"})", "Profile name must be 1-48 characters"},
        {R"({"name": ")" + name48 + "\"}", ""},
        {R"({"name": ")" + two_byte_48 + "\"}", ""},
        {R"({"name": ")" + two_byte_49 + "\"}", "Profile name must be 1-48 characters"},
        {R"({"name": "", "ui_mode": "x"})", "Profile name must be 1-48 characters"},
        {R"({"ui_mode": "Vanilla"})", "Unknown interface"},
        {R"({"ui_mode": ""})", "Unknown interface"},
        {R"({"ui_mode": null})", ""},
        {R"({"ui_mode": "qelm", "channel": "Stable"})", "Unknown build channel"},
        {R"({"channel": "beta"})", ""},
        {R"({"minecraft_version": ""})", "Invalid Minecraft version"},
        {R"({"minecraft_version": null})", ""},
        {R"({"minecraft_version": ")" + v64 + "\"}", ""},
        {R"({"minecraft_version": ")" + v65 + "\"}", "Invalid Minecraft version"},
        {R"({"minecraft_version": "1.21 "})", "Invalid Minecraft version"},
        {R"({"minecraft_version": "1.21+a-b_c"})", ""},
        {R"({"minecraft_version": "../1"})", "Invalid Minecraft version"},
        {R"({"minecraft_version": "."})", "Invalid Minecraft version"},
        {R"({"minecraft_version": ".."})", "Invalid Minecraft version"},
        {R"({"minecraft_version": "..."})", ""},
        {R"({"minecraft_version": ".1"})", ""},
        {R"({"width": 320, "height": 240})", ""},
        {R"({"width": 7680, "height": 4320})", ""},
        {R"({"width": 319})", "Resolution out of range"},
        {R"({"width": 7681})", "Resolution out of range"},
        {R"({"height": 239})", "Resolution out of range"},
        {R"({"height": 4321, "memory_mb": 1})", "Resolution out of range"},
        {R"({"memory_mb": 512})", ""},
        {R"({"memory_mb": 65536})", ""},
        {R"({"memory_mb": 511})", "Memory must be between 512 MB and 64 GB"},
        {R"({"memory_mb": 65537})", "Memory must be between 512 MB and 64 GB"},
        {R"({"env": {"": "x"}})", "Invalid environment variable name: "},
        {R"({"env": {"B=C": "x", "A": "="}})", "Invalid environment variable name: B=C"},
        {R"({"env": {"ZZ": "", "A\u0000": "x", "B=": "y"}})",
         std::string("Invalid environment variable name: A\0", 37)},
        {R"({"env": {"OK": "", "ALSO": "a=b"}})", ""},
        {R"({"env": {"=": "x"}, "game_dir": "rel"})", "Invalid environment variable name: ="},
        {R"({"game_dir": "   "})", ""},
        {R"({"game_dir": "rel/path"})", "Game directory must be an absolute path"},
        {R"({"game_dir": " /abs"})", "Game directory must be an absolute path"},
        {R"({"game_dir": "/abs  "})", ""},
        {R"({"game_dir": "/"})", ""},
        {R"({"game_dir": "x", "extra_args": "\""})", "Game directory must be an absolute path"},
        {R"({"extra_args": "a \"b"})", "Unclosed \" in launch arguments"},
        {R"({"extra_args": "a 'b"})", "Unclosed ' in launch arguments"},
    };
    // Streaming c.input makes a failing comparison name the JSON case behind it.
    for (const auto& c : cases) EXPECT_EQ(verdict(c.input), c.message) << c.input;
}

TEST(ProfileInput, ReadingForms) {
    // The view-only keys (id, times, resolved_game_dir, mod_count) are tolerated when reading.
    // "hookable" decodes to BuildVariant::modded.
    auto view = read(R"({"id": "x", "created_at": 1, "last_played": 2, "resolved_game_dir": "/x", "mod_count": 3,
                         "name": "N", "build_variant": "hookable"})");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->name, "N");
    EXPECT_EQ(view->build_variant, BuildVariant::modded);

    // An array fills fields by position: name, icon, channel and so on. Trailing fields left out
    // keep their defaults, so width stays 1280.
    auto arr = read(R"(["N", "star", "beta"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->icon, "star");
    EXPECT_EQ(arr->channel, "beta");
    EXPECT_EQ(arr->width, 1280u);
    // Fourteen positions are accepted; the first unreadable entry adds a fifteenth and is refused.
    EXPECT_TRUE(read(R"(["n","i","stable",null,null,"vanilla",800,600,false,"",{},null,null,null])"));

    // Each entry fails at read time, not at validation: an extra position, a duplicate key, null
    // for name or fullscreen, a quoted or fractional width, memory of 2^32, a wrong-type env
    // value, a variant spelled with a capital, and a bare string at top level.
    const char* unreadable[] = {
        R"(["n","i","stable",null,null,"vanilla",800,600,false,"",{},null,null,null,1])",
        R"({"name": "a", "name": "b"})",
        R"({"name": null})",
        R"({"width": "800"})",
        R"({"width": 1.5})",
        R"({"memory_mb": 4294967296})",
        R"({"env": {"A": 1}})",
        R"({"build_variant": "Modded"})",
        R"({"fullscreen": null})",
        R"("x")",
    };
    for (const char* t : unreadable) EXPECT_FALSE(read(t)) << t;
    // These fields are optional, so null is read as absent.
    EXPECT_TRUE(read(R"({"memory_mb": null, "quick_join": null, "game_dir": null, "minecraft_version": null})"));
}

TEST(ProfileInput, ApplyTrimsNameAndQuickJoinAndDropsBlankOptionalTexts) {
    Profile p = Profile::make_default();
    p.id = "keep";
    p.created_at = 5;
    p.last_played = 6;
    ProfileInput in;
    in.name = "  Name \u00a0";
    in.minecraft_version = " ";
    in.game_dir = "/g ";
    in.quick_join = "  play.example.org:25565 ";
    in.extra_args = "  -x ";
    in.env = {{"B", "2"}, {"A", "1"}};
    in.ui_mode = "qelm";
    // The fields checked below show that apply_input keeps id and times, trims name (including
    // U+00A0) and quick_join, and leaves game_dir and extra_args untrimmed. A blank
    // minecraft_version becomes absent.
    apply_input(in, p);
    EXPECT_EQ(p.id, "keep");
    EXPECT_EQ(p.created_at, 5u);
    EXPECT_EQ(p.last_played, 6u);
    EXPECT_EQ(p.name, "Name");
    EXPECT_FALSE(p.minecraft_version);
    EXPECT_EQ(p.game_dir, "/g ");
    EXPECT_EQ(p.quick_join, "play.example.org:25565");
    EXPECT_EQ(p.extra_args, "  -x ");
    EXPECT_EQ(p.ui_mode, "qelm");
    // "A" comes first although it was given after "B", so env is kept ordered by key.
    EXPECT_EQ(p.env.begin()->first, "A");

    in.game_dir = " \t";
    in.quick_join = "   ";
    // A second apply overwrites the earlier values; whitespace-only game_dir and quick_join become
    // absent.
    apply_input(in, p);
    EXPECT_FALSE(p.game_dir);
    EXPECT_FALSE(p.quick_join);
}

// Words split on any whitespace, including U+00A0 and U+3000. Quoted and unquoted text touching
// each other joins into one word, and an empty pair of quotes gives an empty argument. Inside
// double quotes a backslash only escapes a following "; elsewhere, and inside single quotes, it
// stays literal.
TEST(LaunchArgs, SplittingCases) {
    struct Case {
        const char* text;
        Args args;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b", {"a", "b"}},
        {"\ta\nb\u00a0c\u3000d ", {"a", "b", "c", "d"}},
        {"  a   b  ", {"a", "b"}},
        {"a \"\" b", {"a", "", "b"}},
        {"''", {""}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"x'y z'\"w v\"", {"xy zw v"}},
        {"a\\b", {"a\\b"}},
        {"end\\", {"end\\"}},
        {"\"a\\b\"", {"a\\b"}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"a\\\\\"b\"", {"a\\\"b"}},
        {"\"it's\"", {"it's"}},
        {"'a \"b\" \\'", {"a \"b\" \\"}},
        {"-Dx=\"1 2\" --flag", {"-Dx=1 2", "--flag"}},
        {"\"caf\u00e9 \u00e9\"", {"caf\u00e9 \u00e9"}},
    };
    for (const auto& c : cases) {
        auto r = split_launch_args(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, c.args) << c.text;
    }
    // An unclosed quote fails with a message naming that quote character. A final \" inside double
    // quotes is an escaped quote, so it leaves the quote open.
    const std::pair<const char*, const char*> failures[] = {
        {"\"open", "Unclosed \" in launch arguments"},
        {"\"a\\\" b\\\"", "Unclosed \" in launch arguments"},
        {"\"ends in backslash\\\"", "Unclosed \" in launch arguments"},
        {"'open", "Unclosed ' in launch arguments"},
        {"ok 'x\"y\"", "Unclosed ' in launch arguments"},
    };
    for (const auto& [text, message] : failures)
        EXPECT_EQ(test::error_of(split_launch_args(text)), AppError::invalid(message)) << text;
}

}  // namespace
}  // namespace qelm::profiles
