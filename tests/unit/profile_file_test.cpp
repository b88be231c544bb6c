/*
 * Tests of how a profile file is read and saved. read_profile_file accepts an object or a
 * positional array, turns bad content into an internal "malformed data: " error carrying the
 * parser's description, and caps the file at one mebibyte. save_profile writes the fields in a
 * fixed order, with sorted env and no final newline, and refuses bad ids before forming any path.
 * read_text writes the text to p.json in a temp dir and reads it back, so every case goes through
 * a real file.
 */
#include <gtest/gtest.h>

#include "records/fsutil/fsutil.hpp"
#include "records/profiles/profile.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::profiles {
namespace {

using test::StoreFixture;
using test::TempDir;

Result<Profile> read_text(const TempDir& dir, std::string_view content) {
    // Always the same p.json, so each call overwrites the previous case's file.
    return read_profile_file(dir.write("p.json", content));
}

TEST(ProfileFile, EmptyObjectAndEmptyArrayReadAsTheDefaultProfile) {
    TempDir dir;
    for (std::string_view text : {"{}", " [ ] \n"}) {
        std::uint64_t before = fsutil::now_unix();
        auto p = read_text(dir, text);
        ASSERT_TRUE(p) << text;
        Profile expected = Profile::make_default();
        // The default profile gets the current time, so only created_at is copied before
        // comparing; the bounds below check it separately.
        expected.created_at = p->created_at;
        EXPECT_EQ(*p, expected);
        EXPECT_EQ(p->id, "");
        EXPECT_EQ(p->name, "Qelm Client");
        EXPECT_GE(p->created_at, before);
        EXPECT_LE(p->created_at, fsutil::now_unix());
    }
}

TEST(ProfileFile, ArrayFormTakesFieldsInOrderUpToSeventeen) {
    TempDir dir;
    // Three elements fill id, name and icon in order; the rest keep their defaults, such as stable
    // and a width of 1280.
    auto three = read_text(dir, R"(["abc", "Mine", "sword"])");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->id, "abc");
    EXPECT_EQ(three->name, "Mine");
    EXPECT_EQ(three->icon, "sword");
    EXPECT_EQ(three->channel, "stable");
    EXPECT_EQ(three->width, 1280u);

    std::string seventeen =
        R"(["a","n","i","beta","1.21",null,"hookable",800,600,true,"-x",{"K":"v"},2048,null,"qelm",5,9])";
    auto full = read_text(dir, seventeen);
    ASSERT_TRUE(full) << full.error().debug();
    // The seventh element, "hookable", reads as modded, the same mapping AcceptedValueEdges shows.
    EXPECT_EQ(full->build_variant, BuildVariant::modded);
    EXPECT_EQ(full->memory_mb, 2048u);
    EXPECT_EQ(full->last_played, 9u);

    // Drops the closing bracket and appends ",1]", giving eighteen elements, one more than the
    // array form takes.
    std::string eighteen = seventeen.substr(0, seventeen.size() - 1) + ",1]";
    auto bad = read_text(dir, eighteen);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AppError::Kind::internal);
    EXPECT_TRUE(bad.error().text().starts_with("malformed data: invalid length 18")) << bad.error().text();
}

TEST(ProfileFile, MalformedContentIsInternalWithTheReadersDescription) {
    TempDir dir;
    using namespace std::string_view_literals;
    // A profile's few small values: a file as long as a mebibyte still reads, one byte more is
    // damaged like bad content.
    const std::string named = R"({"id":"x","name":")", end = R"("})";
    // The name is padded so the whole file is exactly 1048576 bytes. named is 18 characters and
    // end is 2, so the name holds 1048556 bytes and still reads.
    EXPECT_EQ(read_text(dir, named + std::string((1 << 20) - named.size() - end.size(), 'n') + end)->name.size(),
              (1u << 20) - named.size() - end.size());
    // One byte more than the cap, which must fail like bad content.
    const std::string past_the_cap = named + std::string((1 << 20) + 1 - named.size() - end.size(), 'n') + end;
    struct Case {
        std::string_view text;
        const char* message_part;  // empty: only malformed
    };
    const Case cases[] = {
        {R"({"width": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {"{\n  \"id\": \"a\",\n  \"width\": -1\n}", "expected u32 at line 3 column 13"},
        {R"({"width": 1.5})", "floating point"},
        {R"({"width": 4294967296})", "4294967296"},
        {R"({"memory_mb": 4294967296})", "u32"},
        {R"({"created_at": -1})", "u64"},
        {R"({"name": null})", "expected a string"},
        {R"({"fullscreen": 1})", "expected a boolean"},
        {R"({"env": {"A": 1}})", "expected a string"},
        {R"({"build_variant": "Vanilla"})",
         "unknown variant `Vanilla`, expected one of `fast`, `vanilla`, `hookable`, `modded`, `auto`"},
        {R"({"build_variant": {"modded": 1}})", ""},
        {R"({"build_variant": {"modded": null, "auto": null}})", ""},
        {R"({"name": "a", "icon": "x", "name": "b"})", "duplicate field `name`"},
        {R"("text")", "expected struct Profile"},
        {"7", "expected struct Profile"},
        {"null", "expected struct Profile"},
        {"true", "expected struct Profile"},
        {R"({} x)", "line 1 column"},
        {"{\"id\":\"x\",\"name\":\"ok\"}\0x"sv, "line 1 column 23"},
        {"{\n  \"id\": \"a\",\n  \"name\": \n}", "line 4 column 1"},
        {past_the_cap, "malformed data: file larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text.substr(0, 60))));
        auto p = read_text(dir, c.text);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind(), AppError::Kind::internal);
        EXPECT_TRUE(p.error().text().starts_with("malformed data: ")) << p.error().text();
        // An empty message_part is found at position 0, so those cases check only the prefix and
        // the kind.
        EXPECT_NE(p.error().text().find(c.message_part), std::string::npos) << p.error().text();
    }
}

TEST(ProfileFile, AcceptedValueEdges) {
    TempDir dir;
    auto p = read_text(dir, R"({"width": 4294967295, "created_at": 18446744073709551615, "game_dir": null,
                               "build_variant": {"auto": null}, "env": {"A": "1", "A": "2"}, "extra": [1, {"x": 2}]})");
    ASSERT_TRUE(p) << p.error().debug();
    EXPECT_EQ(p->width, 4294967295u);
    EXPECT_EQ(p->created_at, 18446744073709551615u);
    EXPECT_FALSE(p->game_dir);
    EXPECT_EQ(p->build_variant, BuildVariant::auto_);
    EXPECT_EQ(p->env.at("A"), "2");  // inside env the last value wins

    // fast reads as vanilla and hookable as modded.
    EXPECT_EQ(read_text(dir, R"({"build_variant": "fast"})")->build_variant, BuildVariant::vanilla);
    EXPECT_EQ(read_text(dir, R"({"build_variant": "hookable"})")->build_variant, BuildVariant::modded);
}

TEST(ProfileFile, SavedFileHasFieldOrderNullsSortedEnvAndNoFinalNewline) {
    StoreFixture fx;
    // The unknown field is dropped and fast is saved as vanilla; env keys go in out of order.
    auto p = read_text(fx.home, R"({"created_at": 7, "id": "abc", "build_variant": "fast", "unknown": {"deep": 1},
                                    "env": {"B": "2", "A": "1"}, "memory_mb": 1024, "name": "Ünïcode"})");
    ASSERT_TRUE(p);
    ASSERT_TRUE(save_profile(fx.store, *p));
    auto file = fx.store.paths.profiles_dir / "abc.json";
    EXPECT_EQ(TempDir::read(file),
              "{\n"
              "  \"id\": \"abc\",\n"
              "  \"name\": \"Ünïcode\",\n"
              "  \"icon\": \"eye\",\n"
              "  \"channel\": \"stable\",\n"
              "  \"minecraft_version\": null,\n"
              "  \"game_dir\": null,\n"
              "  \"build_variant\": \"vanilla\",\n"
              "  \"width\": 1280,\n"
              "  \"height\": 720,\n"
              "  \"fullscreen\": false,\n"
              "  \"extra_args\": \"\",\n"
              "  \"env\": {\n"
              "    \"A\": \"1\",\n"
              "    \"B\": \"2\"\n"
              "  },\n"
              "  \"memory_mb\": 1024,\n"
              "  \"quick_join\": null,\n"
              "  \"ui_mode\": null,\n"
              "  \"created_at\": 7,\n"
              "  \"last_played\": null\n"
              "}");
    // No temporary file is left beside the saved file.
    EXPECT_FALSE(std::filesystem::exists(fx.store.paths.profiles_dir / "abc.json.tmp"));
    // Reading the saved file back gives the same profile.
    EXPECT_EQ(*read_profile_file(file), *p);

    p->env.clear();
    ASSERT_TRUE(save_profile(fx.store, *p));
    // An empty env is written inline as {}.
    EXPECT_NE(TempDir::read(file).find("\"env\": {},"), std::string::npos);
}

TEST(ProfileFile, BadIdsAreRefusedBeforeAnyPathIsFormed) {
    StoreFixture fx;
    // Empty, underscore, dot, non-ASCII, path parts, space, slash and a lone dot are all refused.
    for (std::string_view id : {"", "a_b", "a.b", "caf\u00e9", "../x", "a b", "a/b", "."}) {
        Profile p = Profile::make_default();
        p.id = std::string(id);
        auto r = save_profile(fx.store, p);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), AppError::invalid("bad profile id")) << id;
        // profile_file refuses the same ids, so no path is ever built from them.
        EXPECT_FALSE(profile_file(fx.store, id));
    }
    // Nothing was created on disk, not even the app folder.
    EXPECT_FALSE(std::filesystem::exists(fx.store.paths.app_dir));  // nothing was created at all
    // Letters, digits and a hyphen make a valid id.
    EXPECT_TRUE(is_valid_id("Ab-9"));
}

TEST(ProfileFile, ProfilesFolderFollowsTheMockFlagAtEachCall) {
    StoreFixture fx;
    EXPECT_EQ(*profile_file(fx.store, "x"), fx.store.paths.app_dir / "profiles" / "x.json");
    *fx.mock = true;
    EXPECT_EQ(*profile_file(fx.store, "x"), fx.store.paths.app_dir / "mock" / "profiles" / "x.json");
}

}  // namespace
}  // namespace qelm::profiles
