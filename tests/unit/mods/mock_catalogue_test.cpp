// The mock catalogue's answers and the packages it builds in memory.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/package.hpp"
#include "support/profile_fixtures.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "systems/api/mock/mock.hpp"

namespace qelm::api::mock {
namespace {

using json::Value;

// A fixed clock in seconds, so every date the catalogue derives from it is the same on each run.
constexpr std::uint64_t now = 1'800'000'000;

// Parses JSON written out in the tests; the text is expected to parse.
Value obj(std::string_view text) { return json::parse(text).value(); }

// Checks that the built archive is byte-for-byte reproducible, and that it reads back both through
// the launcher's own package reader and through the standard zip tools.
TEST(MockModPackage, EqualInputsGiveEqualBytesThatThePackageReaderAccepts) {
    Value depends = obj(R"({"qelm-lib":">=1.2"})");
    auto a = build_mod_package("zoom", "2.1.0", depends).value();
    auto b = build_mod_package("zoom", "2.1.0", depends).value();
    EXPECT_EQ(a, b);
    // Dropping the dependency map changes the bytes, so the depends given are written into the
    // package.
    EXPECT_NE(crypto::sha256_hex(a), crypto::sha256_hex(build_mod_package("zoom", "2.1.0", Value(nullptr)).value()));
    EXPECT_NE(a, build_mod_package("zoom", "2.1.1", depends).value());

    auto meta = mods::read_package(test::file_of(a));
    ASSERT_TRUE(meta) << meta.error().debug();
    EXPECT_EQ(meta->id, "zoom");
    EXPECT_EQ(meta->version, "2.1.0");
    // The built manifest has no separate display name: it repeats the id.
    EXPECT_EQ(meta->name, "zoom");
    EXPECT_EQ(json::write(meta->depends.at("qelm-lib")), R"(">=1.2")");

    test::TempDir dir;
    auto file = dir.write("zoom.qelmm", a);
    // TZ is pinned so the printed entry times do not depend on the machine's zone.
    auto listing = test::run_process({"/usr/bin/zipinfo", file.string()}, {{"TZ", "UTC"}});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(listing.out);
        // Only entry lines start with a permission string, so the archive header and total lines
        // are skipped.
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("-rw")) out.push_back(l);
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u) << listing.out;
    const char* names[] = {"qelm.mod.json", "main.lua", "META-INF/qelm.sha256"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(lines[i].starts_with("-rw-r--r--")) << "mode 0644";
        EXPECT_NE(lines[i].find(" unx "), std::string::npos);
        EXPECT_NE(lines[i].find(" defN "), std::string::npos) << "deflated";
        // The earliest date a zip timestamp can hold, so the entries carry no build time.
        EXPECT_NE(lines[i].find(" 80-Jan-01 00:00 "), std::string::npos);
        EXPECT_TRUE(lines[i].ends_with(names[i]));
    }

    // The manifest: sorted keys, two-space indentation, no final line feed.
    auto unpacked = test::run_process({"/usr/bin/unzip", "-p", file.string(), "qelm.mod.json"}, {});
    // The exact bytes matter because the package hash covers them.
    EXPECT_EQ(unpacked.out, R"({
  "depends": {
    "qelm-lib": ">=1.2"
  },
  "entrypoints": {
    "client": [
      "init"
    ]
  },
  "environment": "client",
  "id": "zoom",
  "name": "zoom",
  "runtime": "lua",
  "schemaVersion": 1,
  "version": "2.1.0"
})");
    // The verbose listing gives one "length of extra field" line per entry; counting them makes
    // sure all three entries were checked.
    auto extra = test::run_process({"/usr/bin/zipinfo", "-v", file.string()}, {});
    // No time-stamp or other extra fields.
    std::size_t entries = 0;
    std::istringstream verbose(extra.out);
    for (std::string l; std::getline(verbose, l);)
        if (l.find("length of extra field:") != std::string::npos) {
            EXPECT_TRUE(l.ends_with(" 0 bytes")) << l;
            ++entries;
        }
    EXPECT_EQ(entries, 3u) << extra.out;
}

// A slug may carry a numeric round suffix that resolves to the base mod, with a leading plus
// allowed. An empty suffix, a non-number, one too large, a different case, or an empty slug finds
// nothing.
TEST(MockModCatalogue, FindModAndItsRounds) {
    const std::pair<const char*, const char*> cases[] =
        {{"zoom", "zoom"},           {"zoom-2", "zoom"}, {"zoom-+3", "zoom"},           {"qelm-lib", "qelm-lib"},
         {"qelm-lib-3", "qelm-lib"}, {"zoom-", nullptr}, {"zoom-99999999999", nullptr}, {"Zoom", nullptr},
         {"zoom-x", nullptr},        {"", nullptr}};
    for (const auto& [slug, want] : cases) {
        SCOPED_TRACE(slug);
        const Value* m = find_mod(slug);
        if (!want) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ((*m)["slug"], want);
    }
}

TEST(MockModCatalogue, SearchParsingFiltersSortsAndPages) {
    // The first page starts with qelm-lib, zoom, minimap and page 2 with their second rounds, so
    // the unfiltered total is three rounds of each fixture mod, 3 * n.
    const std::size_t n = fixtures()["mods"].size();
    struct Case {
        const char* query;
        std::uint64_t page, per_page, total;
        std::vector<std::string> first_slugs;
    };
    // These cases show the rules. per_page defaults to 20 and is kept within 1..50. A page of zero
    // or one that fails to parse becomes 1. A plus decodes to a blank, and surrounding blanks are
    // trimmed. A repeated key takes its last value. q ignores case but tag does not. A page past
    // the end keeps its number and comes back empty.
    const std::vector<Case> cases = {
        {"", 1, 20, 3 * n, {"qelm-lib", "zoom", "minimap"}},
        {"q=&tag=&page=2", 2, 20, 3 * n, {"qelm-lib-2", "zoom-2"}},
        {"per_page=0", 1, 1, 3 * n, {"qelm-lib"}},
        {"per_page=500&page=0", 1, 50, 3 * n, {"qelm-lib"}},
        {"per_page=abc&page=-1", 1, 20, 3 * n, {"qelm-lib"}},
        {"page=%2B3&per_page=1", 3, 1, 3 * n, {"minimap"}},  // "+3" once decoded
        {"page=+3+&per_page=1", 3, 1, 3 * n, {"minimap"}},  // " 3 " once decoded
        {"page=3+3&per_page=1", 1, 1, 3 * n, {"qelm-lib"}},  // a blank inside is no number
        {"page=x&per_page=1&per_page=2", 1, 2, 3 * n, {"qelm-lib", "zoom"}},
        {"page=4294967295&per_page=50", 4294967295, 50, 3 * n, {}},
        {"q=ZOOM", 1, 20, 1, {"zoom"}},
        {"q=lens+wright", 1, 20, 0, {}},
        {"q=%20map", 1, 20, 1, {"minimap"}},
        {"tag=hud&sort=name", 1, 20, 5, {"armor-hud", "crosshair-studio", "fps-display", "keystrokes", "nametags"}},
        {"tag=HUD", 1, 20, 0, {}},
        {"sort=created&tag=map", 1, 20, 2, {"minimap", "waypoints"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Value page = list_mods(c.query, now);
        EXPECT_EQ(page["page"], c.page);
        EXPECT_EQ(page["per_page"], c.per_page);
        EXPECT_EQ(page["total"], c.total);
        ASSERT_GE(page["items"].size(), c.first_slugs.size());
        for (std::size_t i = 0; i < c.first_slugs.size(); ++i) EXPECT_EQ(page["items"][i]["slug"], c.first_slugs[i]);
        // A page never holds more items than per_page.
        EXPECT_LE(page["items"].size(), c.per_page);
    }
    // Later rounds reuse the base mod with a numbered display name.
    Value second = list_mods("page=2&per_page=20", now)["items"][0];
    EXPECT_EQ(second["name"], "Qelm Lib II");
    Value summary = list_mods("per_page=1", now)["items"][0];
    // The summary carries only these keys. 412000 % 40 is 0, so here updated_at is now itself.
    EXPECT_EQ(json::write_sorted(summary),
              fmt::format(
                  R"({{"author":"qelm-team","icon_url":null,"name":"Qelm Lib","slug":"qelm-lib",)"
                  R"("summary":"Shared library that most Qelm mods build on.","tags":["library"],"updated_at":"{}"}})",
                  fsutil::format_rfc3339(now - (412000 % 40) * 86400)));
}

TEST(MockModCatalogue, DetailsAndVersions) {
    const Value& zoom = *find_mod("zoom");
    // Asking for a round keeps the base slug in the detail but names the round in source_url.
    Value detail = mod_detail("zoom-2", zoom, now);
    EXPECT_EQ(detail["slug"], "zoom");
    EXPECT_EQ(detail["name"], "Zoom");
    EXPECT_EQ(detail["license"], "MIT");
    EXPECT_EQ(detail["homepage_url"], nullptr);
    EXPECT_EQ(detail["created_at"], detail["updated_at"]);
    EXPECT_TRUE(detail["source_url"].get<std::string>().ends_with("/src/zoom-2"));
    EXPECT_TRUE(detail["description_md"].get<std::string>().starts_with(
        "# Zoom\n\nHold a key to zoom in smoothly, like a spyglass.\n\n## Features\n\n"));
    EXPECT_EQ(detail["latest_version"]["version"], "2.1.0");

    // Versions come newest first, so index 1 is the older 2.0.3.
    Value versions = mod_versions(zoom, now);
    ASSERT_EQ(versions.size(), 2u);
    const Value& v = versions[1];
    EXPECT_EQ(v["version"], "2.0.3");
    EXPECT_EQ(v["channel"], "release");
    EXPECT_EQ(v["game_version"], fixtures()["release"]["stable"]["minecraft"]);
    EXPECT_EQ(v["game_version"], "26.3");
    EXPECT_EQ(v["url"], "mock://mods/zoom/2.0.3");
    EXPECT_EQ(v["changelog_md"], "- Fixes and improvements in 2.0.3");
    // Dates step back from a 3-day base in 21-day steps by list position: 2.0.3 at position 1 is 3
    // + 21 = 24 days old.
    EXPECT_EQ(v["created_at"], fsutil::format_rfc3339(now - 3 * 86400 - 21 * 86400));
    auto package = build_mod_package("zoom", "2.0.3", zoom["depends"]).value();
    // Hash and size come from rebuilding the same package, so the listing matches what a download
    // would deliver.
    EXPECT_EQ(v["sha256"], crypto::sha256_hex(package));
    EXPECT_EQ(v["size"], package.size());
    EXPECT_EQ(
        json::write_sorted(v["metadata"]),
        R"({"breaks":{},"depends":{"qelm-lib":">=1.2"},"id":"zoom","name":"Zoom","provides":[],"schemaVersion":1,"version":"2.0.3"})");

    Value channels = mod_versions(*find_mod("shaders-lite"), now);
    EXPECT_EQ(channels[0]["channel"], "beta");
    // The channel follows the prerelease tag ("-alpha" gives alpha). A version that is not a
    // string yields no entry.
    EXPECT_EQ(mod_version("x", nullptr, zoom, 0, "1.0.0-alpha", now)->at("channel"), "alpha");
    EXPECT_FALSE(mod_version("x", nullptr, zoom, 0, 5, now));
    Value three = obj(R"({"slug":"t","versions":["3","2",7,"1"]})");
    // The numeric 7 is skipped but still takes up a position. "1", at source position 3, is
    // therefore dated 3 + 3 * 21 = 66 days back, even though it lands at index 2.
    Value dates = mod_versions(three, now);
    ASSERT_EQ(dates.size(), 3u);
    EXPECT_EQ(dates[2]["created_at"], fsutil::format_rfc3339(now - 3 * 86400 - 3 * 21 * 86400));
}

}  // namespace
}  // namespace qelm::api::mock
