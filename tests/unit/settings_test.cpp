/*
 * Tests the launcher settings file from both sides. A save writes every key in a fixed order with
 * two-space indent and leaves no temporary file. A load falls back to the whole default record
 * whenever the text fails to parse, breaks a rule, passes the size cap or is not a regular file. A
 * load never writes; the next save moves the damaged entry aside under a "settings.json.bad-" name
 * and then writes a fresh file. Further tests pin the reader's error messages, the normalisation
 * ranges, and that update_settings leaves both file and memory untouched when its save fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "records/settings/settings.hpp"
#include "state/state.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using test::FolderReplacedByFile;
using test::TempDir;

// Writes the text as settings.json in the folder and loads it back, so each case reads through the
// same path as a real file; the path that write returns is the load's argument.
LauncherSettings load_text(const TempDir& dir, std::string_view text) {
    return lib::load_settings(dir.write("settings.json", text));
}

// The exact bytes a save of a default record produces: every key, two spaces of indent, and no
// newline after the closing brace.
const char* const default_file = R"({
  "language": "system",
  "on_launch": "keep_open",
  "default_channel": "stable",
  "concurrent_downloads": 8,
  "reduce_motion": "system",
  "ui_scale": 100,
  "friends_sidebar_open": true,
  "share_server_address": false,
  "open_console_on_launch": false,
  "consent_prompt_answered": false,
  "selected_profile": null,
  "selected_account": null,
  "mock_mode": false,
  "auto_update": true,
  "read_news": [],
  "ui_mode": "qelm",
  "start_with_windows": true,
  "run_in_background": true,
  "autostart_applied": false
})";

TEST(Settings, SavedFileListsAllKeysInOrderWithTwoSpaces) {
    TempDir dir;
    auto path = dir / "app" / "settings.json";
    // The "app" folder does not exist yet, so this save must create it as well as the file.
    ASSERT_TRUE(lib::save_settings(path, LauncherSettings{}));
    EXPECT_EQ(TempDir::read(path), default_file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app"), {}), 1);  // no temporary file left

    LauncherSettings s;
    s.selected_profile = "p1";
    s.read_news = {"a", "b"};
    s.on_launch = OnLaunch::hide;
    // serialize gives compact JSON with no spaces, unlike the indented file; the first 60
    // characters are enough to see on_launch written as "hide".
    EXPECT_EQ(s.serialize().substr(0, 60), R"({"language":"system","on_launch":"hide","default_channel":"s)");
    ASSERT_TRUE(lib::save_settings(path, s));
    EXPECT_EQ(lib::load_settings(path), s);
}

TEST(Settings, FilesThatFallBackToTheDefaultsAsAWhole) {
    TempDir dir;
    using namespace std::string_view_literals;
    // A few small values: a file as long as a mebibyte still reads, one byte more does not.
    const std::string good = R"({"language": "de"})";
    // 1 << 20 is 1048576 bytes: the good text padded with spaces to exactly that length still
    // parses, and past_the_cap is one byte longer.
    EXPECT_EQ(load_text(dir, good + std::string((1 << 20) - good.size(), ' ')).language, "de");
    const std::string past_the_cap = good + std::string((1 << 20) + 1 - good.size(), ' ');
    // Each case must load as the full defaults even where part of it is valid, so "language": "de"
    // is dropped along with the bad field: an out-of-range or negative count, a fraction for an
    // integer, a duplicate key, a wrongly cased variant, null for a field that takes none,
    // trailing text, truncation, an embedded NUL and the oversized file.
    const std::string_view cases[] = {
        "",
        "  \n ",
        R"("text")",
        "42",
        "null",
        "[]",
        R"({"concurrent_downloads": 300, "language": "de"})",
        R"({"concurrent_downloads": -1, "language": "de"})",
        R"({"ui_scale": 100.5, "language": "de"})",
        R"({"language": "de", "language": "en"})",
        R"({"on_launch": "Minimize", "language": "de"})",
        R"({"language": null})",
        R"({"auto_update": null})",
        R"({"read_news": [1], "language": "de"})",
        R"({"language": "de"} x)",
        R"({"language": "de")",
        "{\"ui_scale\": 110}\0garbage"sv,
        "{\"ui_scale\": 110}\n\0"sv,
        past_the_cap,
    };
    for (std::string_view text : cases) {
        // Only the first 60 characters go into the trace, so the mebibyte case does not flood the
        // failure log.
        SCOPED_TRACE(testing::PrintToString(std::string(text.substr(0, 60))));
        EXPECT_EQ(load_text(dir, text), LauncherSettings{});
        // The load writes nothing; the next save keeps the damaged file aside, byte for byte.
        EXPECT_EQ(TempDir::read(dir / "settings.json"), text);
        // The save after a failed load is the step that moves the damaged file aside; exactly one
        // other entry must then exist, holding the original bytes.
        ASSERT_TRUE(lib::save_settings(dir / "settings.json", LauncherSettings{}));
        std::vector<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename() != "settings.json") kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].filename().string().starts_with("settings.json.bad-"));
        EXPECT_EQ(TempDir::read(kept[0]), text);
        EXPECT_EQ(lib::load_settings(dir / "settings.json"), LauncherSettings{});
        // The folder is reused by every case, so the kept copy is removed to let the next case
        // count exactly one again.
        std::filesystem::remove(kept[0]);
    }
    // A missing file is not damage and simply gives the defaults.
    EXPECT_EQ(lib::load_settings(dir / "missing.json"), LauncherSettings{});
}

TEST(Settings, WhatIsNotAFileInItsPlaceIsMovedAsideByTheNextSaveWhichWritesAFreshFile) {
    namespace fs = std::filesystem;
    // Each row plants something other than a regular file at the settings path; kept_as is the
    // type expected both in place after the load and under the kept-aside name after the save.
    struct Row {
        const char* what;
        std::function<void(const fs::path&, const fs::path& elsewhere)> plant;
        fs::file_type kept_as;
    };
    const Row rows[] = {
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "child"); },
         fs::file_type::directory},
        {"a named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a link to a folder",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); },
         fs::file_type::symlink},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // The link row points here; the folder must stay empty to show that the save replaced the
        // link instead of writing through it.
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        AppState st;
        st.paths.app_dir = dir / "app";
        fs::create_directories(st.paths.app_dir);
        row.plant(st.settings_path(), elsewhere);

        st.settings = lib::load_settings(st.settings_path());
        EXPECT_EQ(st.settings, LauncherSettings{});
        // symlink_status is used so a link is seen as a link, not as the folder it points to.
        EXPECT_EQ(fs::symlink_status(st.settings_path()).type(), row.kept_as) << "the load moved it";

        auto r = lib::update_settings(st, [](LauncherSettings& s) { s.language = "de"; });
        ASSERT_TRUE(r) << r.error().debug();
        std::vector<fs::path> kept;
        // Besides settings.json and the lock file that update_settings may leave, exactly one
        // entry must remain: the planted one, renamed aside.
        for (const auto& e : fs::directory_iterator(st.paths.app_dir))
            if (e.path() != st.settings_path() && e.path().filename() != lib::settings_lock_name)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].filename().string().starts_with("settings.json.bad-")) << kept[0];
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), row.kept_as);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(st.settings_path())));
        EXPECT_EQ(lib::load_settings(st.settings_path()).language, "de");
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through a link";
    }
}

TEST(Settings, ReaderNamesTheFault) {
    // Each message names the field or value at fault and ends with the line and column where
    // reading stopped.
    EXPECT_EQ(test::error_of(LauncherSettings::read(R"({"language":"a","language":"b"})")),
              "duplicate field `language` at line 1 column 30");
    EXPECT_EQ(
        test::error_of(LauncherSettings::read(R"({"on_launch":"Minimize"})")),
        "unknown variant `Minimize`, expected one of `keep_open`, `minimize`, `hide`, `close` at line 1 column 23");
    // 300 is outside the u8 range, so the reader rejects it; contrast 0, which parses and is then
    // raised to 1 by normalisation.
    EXPECT_EQ(test::error_of(LauncherSettings::read(R"({"concurrent_downloads":300})")),
              "invalid value: integer `300`, expected u8 at line 1 column 27");
    EXPECT_TRUE(LauncherSettings::read(R"({"on_launch":"minimize"})"));
    // Only an object is read; an array of the same values fails.
    EXPECT_FALSE(LauncherSettings::read(R"([ "de" ])"));  // no array form
}

TEST(Settings, LoadKeepsWhatParsesAndNormalises) {
    TempDir dir;
    // 150 parses but lies above the 130 maximum, so it is clamped and every other field stays
    // default.
    LauncherSettings s = load_text(dir, R"({"ui_scale": 150})");
    LauncherSettings want;
    want.ui_scale = 130;
    EXPECT_EQ(s, want);

    // An unknown key (with any value) is skipped, and disappears at the next save.
    s = load_text(dir, R"({"concurrent_downloads": 0, "extra": [1, {"a": null}], "extra": 3,
                          "selected_profile": null, "selected_account": "u1"})");
    EXPECT_EQ(s.concurrent_downloads, 1);
    EXPECT_EQ(s.selected_account, "u1");
    ASSERT_TRUE(lib::save_settings(dir / "settings.json", s));
    EXPECT_EQ(TempDir::read(dir / "settings.json").find("extra"), std::string::npos);

    // The load does not rewrite the file.
    std::string raw = R"({"ui_mode":"QELM"})";
    dir.write("settings.json", raw);
    // "QELM" is lowered to "qelm" in memory only; the file keeps its own bytes.
    EXPECT_EQ(lib::load_settings(dir / "settings.json").ui_mode, "qelm");
    EXPECT_EQ(TempDir::read(dir / "settings.json"), raw);
}

TEST(Settings, NormalisationRules) {
    // Starts from defaults, applies one change and returns the normalised copy, so each check
    // exercises a single rule.
    auto norm = [](auto change) {
        LauncherSettings s;
        change(s);
        return lib::normalize_settings(s);
    };
    // concurrent_downloads is clamped to 1..32: 0 becomes 1, while 33 and 255 become 32.
    EXPECT_EQ(norm([](auto& s) { s.concurrent_downloads = 0; }).concurrent_downloads, 1);
    EXPECT_EQ(norm([](auto& s) { s.concurrent_downloads = 31; }).concurrent_downloads, 31);
    EXPECT_EQ(norm([](auto& s) { s.concurrent_downloads = 32; }).concurrent_downloads, 32);
    EXPECT_EQ(norm([](auto& s) { s.concurrent_downloads = 33; }).concurrent_downloads, 32);
    EXPECT_EQ(norm([](auto& s) { s.concurrent_downloads = 255; }).concurrent_downloads, 32);
    // ui_scale is clamped to 90..130: 0 becomes 90, 131 becomes 130, and 95 is kept.
    EXPECT_EQ(norm([](auto& s) { s.ui_scale = 0; }).ui_scale, 90);
    EXPECT_EQ(norm([](auto& s) { s.ui_scale = 131; }).ui_scale, 130);
    EXPECT_EQ(norm([](auto& s) { s.ui_scale = 95; }).ui_scale, 95);
    // reduce_motion and default_channel are reset when not given exactly, so "On" and "Beta" fall
    // back, while ui_mode is lowered ("QELM" becomes "qelm") and an empty value becomes "qelm".
    EXPECT_EQ(norm([](auto& s) { s.reduce_motion = "On"; }).reduce_motion, "system");
    EXPECT_EQ(norm([](auto& s) { s.reduce_motion = "off"; }).reduce_motion, "off");
    EXPECT_EQ(norm([](auto& s) { s.default_channel = "Beta"; }).default_channel, "stable");
    EXPECT_EQ(norm([](auto& s) { s.default_channel = "beta"; }).default_channel, "beta");
    EXPECT_EQ(norm([](auto& s) { s.ui_mode = "QELM"; }).ui_mode, "qelm");
    EXPECT_EQ(norm([](auto& s) { s.ui_mode = ""; }).ui_mode, "qelm");
    EXPECT_EQ(norm([](auto& s) { s.ui_mode = "vanilla"; }).ui_mode, "vanilla");
    // Language, launch action and flags are left alone.
    auto kept = norm([](auto& s) {
        s.language = "xx-YY";
        s.on_launch = OnLaunch::close;
        s.mock_mode = true;
    });
    EXPECT_EQ(kept.language, "xx-YY");
    EXPECT_EQ(kept.on_launch, OnLaunch::close);
    EXPECT_TRUE(kept.mock_mode);

    // With 501 entries the oldest is dropped from the front, so "1" goes and "2" through "501"
    // remain; a list of exactly 500 is returned unchanged.
    std::vector<std::string> news;
    for (int i = 1; i <= 501; ++i) news.push_back(std::to_string(i));
    auto capped = norm([&](auto& s) { s.read_news = news; });
    ASSERT_EQ(capped.read_news.size(), 500u);
    EXPECT_EQ(capped.read_news.front(), "2");
    EXPECT_EQ(capped.read_news.back(), "501");
    news.pop_back();
    EXPECT_EQ(norm([&](auto& s) { s.read_news = news; }).read_news, news);
}

TEST(Settings, FailedSaveChangesNeitherFileNorMemory) {
    TempDir dir;
    AppState st;
    st.paths.app_dir = dir / "app";
    ASSERT_TRUE(lib::save_settings(st.settings_path(), st.settings));
    const std::string saved = TempDir::read(st.settings_path());
    {
        // While this object lives the app folder cannot be written, so the update must fail as io
        // and memory must still show "system".
        FolderReplacedByFile unwritable(st.paths.app_dir);
        auto r = lib::update_settings(st, [](LauncherSettings& s) { s.language = "de"; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::io);
        EXPECT_EQ(lib::settings_snapshot(st).language, "system");
    }
    // Once the scope ends the file keeps its earlier bytes and the folder holds only that file.
    EXPECT_EQ(TempDir::read(st.settings_path()), saved);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app"), {}), 1);  // no temporary file left

    // ui_scale 500 is clamped to 130, and the returned record, the snapshot in memory and the file
    // on disk must all agree on that normalised value.
    auto r = lib::update_settings(st, [](LauncherSettings& s) {
        s.language = "de";
        s.ui_scale = 500;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ui_scale, 130);  // the answer is the normalised record as saved
    EXPECT_EQ(lib::settings_snapshot(st), *r);
    EXPECT_EQ(lib::load_settings(st.settings_path()), *r);
}

}  // namespace
}  // namespace qelm
