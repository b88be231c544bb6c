/*
 * Checks how mod packages are read: each test builds a zip archive in memory with zip::Writer,
 * hands the bytes to read_package as a file, and expects either success or one exact AppError.
 * Most cases exercise the optional META-INF/qelm.sha256 list: its line format, line endings,
 * duplicate and missing paths, its 1 MiB cap and UTF-8 decoding. Others cover the qelm.mod.json
 * rules for id, version and field types. Two zip-level tests check the per-entry read cap and that
 * written archives come out byte-identical under different time zones. The helpers zip_of, line
 * and verdict are shared by all the table-driven cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/zip.hpp"
#include "records/mods/package.hpp"
#include "support/failure.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::mods {
namespace {

using crypto::sha256_hex;

// Metadata for id "my-mod" at version "1.0"; nearly every case stores it at the archive root as
// qelm.mod.json.
const std::string meta = test::mod_metadata("my-mod", "1.0");
const std::string lua = "print('x')\n";

// A package of the given entries (stored names as they stand) and, when given, a list.
std::string zip_of(std::vector<PackageFile> files, std::optional<std::string> list = std::nullopt) {
    // Entries are written in the order given, so a case controls the stored order and names
    // exactly, including backslashes and trailing slashes.
    zip::Writer w;
    for (auto& f : files) {
        // A name ending in '/' becomes a directory entry with no content, which lets a case show
        // that directories need no checksum line.
        if (f.name.ends_with('/')) w.add_dir(f.name);
        else w.add(f.name, f.content);
    }
    // The list is always written after the other entries and under its fixed name; with no list
    // the package is read without any checksum checks.
    if (list) w.add("META-INF/qelm.sha256", *list);
    return *w.finish();
}

// test::file_of wraps the bytes so read_package receives them as a file, just as it would a
// package on disk.
Result<ModMetadata> read_package_bytes(std::string_view pkg) { return read_package(test::file_of(pkg)); }

// One list line: hex digest, exactly two spaces, the path, then a line feed. For example,
// line("x", "a  b.txt") yields the digest of "x" followed by "  a  b.txt\n".
std::string line(std::string_view content, std::string_view path) {
    return sha256_hex(content) + "  " + std::string(path) + "\n";
}

// Drops the parsed metadata and keeps only the outcome, so refused cases can compare the error
// alone.
Status verdict(const std::string& pkg) {
    auto r = read_package_bytes(pkg);
    if (!r) return fail(r.error());
    return {};
}

TEST(ModPackage, AcceptedShapes) {
    const std::string base = line(meta, "qelm.mod.json");
    // An upper-case copy of the digest; its case shows that hex digits are matched without regard
    // to case.
    std::string upper = sha256_hex(lua);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string pkg;
    };
    // The 1 MiB case pads base with line feeds to exactly 1 << 20 = 1048576 bytes; RefusedShapes
    // adds 1 << 20 line feeds on top of base, which crosses the cap.
    const Case cases[] = {
        {"no list", zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}})},
        {"upper case, CR LF, blank lines",
         zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}},
                "\r\n" + sha256_hex(meta) + "  qelm.mod.json\r\n \t\r\n\n" + upper + "  main.lua\r\n")},
        {"path with two inner spaces",
         zip_of({{"qelm.mod.json", meta}, {"a  b.txt", "x"}}, base + line("x", "a  b.txt"))},
        {"directory entry needs no line",
         zip_of({{"qelm.mod.json", meta}, {"assets/", ""}, {"assets/x.txt", "x"}}, base + line("x", "assets/x.txt"))},
        {"list with backslashes",
         zip_of({{"qelm.mod.json", meta}, {"assets/x.txt", "x"}}, base + line("x", "assets\\x.txt"))},
        {"entry with backslashes",
         zip_of({{"qelm.mod.json", meta}, {"assets\\y.txt", "y"}}, base + line("y", "assets/y.txt"))},
        {"later line of a path wins", zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}},
                                             base + line("other", "main.lua") + line(lua, "main.lua"))},
        {"packed by us", test::mod_package("my-mod", "1.0")},
        {"last line without a final line feed",
         zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, base + sha256_hex(lua) + "  main.lua")},
        {"last line without a final line feed, after CR LF lines",
         zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}},
                sha256_hex(lua) + "  main.lua\r\n" + sha256_hex(meta) + "  qelm.mod.json")},
        {"list of exactly 1 MiB", zip_of({{"qelm.mod.json", meta}}, base + std::string((1 << 20) - base.size(), '\n'))},
    };
    // Every shape here must read; the error's debug text is printed only when a case fails.
    for (const auto& c : cases) {
        auto r = read_package_bytes(c.pkg);
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().debug());
    }
}

TEST(ModPackage, RefusedShapes) {
    const std::string base = line(meta, "qelm.mod.json");
    // Reused by the indented-line case: a line starting with two spaces does not list main.lua,
    // and the result is the not-listed error rather than a malformed-list error.
    const std::string not_listed_lua = "entry `main.lua` is not listed in META-INF/qelm.sha256";
    struct Case {
        const char* what;
        std::string pkg;
        AppError error;
    };
    // The metadata file must sit at the root under its exact lower-case name. The separator must
    // be exactly two spaces. Missing paths are reported as beta.txt even though zeta.txt is listed
    // first. Both a long run of blank lines and many short lines hit the zip reader's size cap.
    // Invalid UTF-8 wins over an earlier malformed line, so the list is decoded before its lines
    // are judged.
    const Case cases[] = {
        {"metadata in a folder", zip_of({{"mod/qelm.mod.json", meta}}),
         AppError::invalid("This file is not a Qelm mod (no qelm.mod.json at its root)")},
        {"metadata name in other case", zip_of({{"QELM.mod.json", meta}}),
         AppError::invalid("This file is not a Qelm mod (no qelm.mod.json at its root)")},
        {"single space", zip_of({{"qelm.mod.json", meta}}, sha256_hex(meta) + " qelm.mod.json\n"),
         AppError::integrity("malformed META-INF/qelm.sha256")},
        {"tab", zip_of({{"qelm.mod.json", meta}}, sha256_hex(meta) + "\tqelm.mod.json\n"),
         AppError::integrity("malformed META-INF/qelm.sha256")},
        {"indented line", zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, base + "  " + line(lua, "main.lua")),
         AppError::integrity(not_listed_lua)},
        {"metadata not listed", zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, line(lua, "main.lua")),
         AppError::integrity("entry `qelm.mod.json` is not listed in META-INF/qelm.sha256")},
        {"tampered list", zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, base + line("print('y')\n", "main.lua")),
         AppError::integrity(
             "entry `main.lua` does not match its SHA-256 - the package was modified after it was packed")},
        {"later line of a path is wrong",
         zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, base + line(lua, "main.lua") + line("other", "main.lua")),
         AppError::integrity(
             "entry `main.lua` does not match its SHA-256 - the package was modified after it was packed")},
        {"last line without a final line feed is wrong",
         zip_of({{"qelm.mod.json", meta}, {"main.lua", lua}}, base + sha256_hex("other") + "  main.lua"),
         AppError::integrity(
             "entry `main.lua` does not match its SHA-256 - the package was modified after it was packed")},
        {"last line without a final line feed names a missing path",
         zip_of({{"qelm.mod.json", meta}}, base + sha256_hex("z") + "  zeta.txt"),
         AppError::integrity("listed entry `zeta.txt` is missing from the package")},
        {"last line without a final line feed is malformed", zip_of({{"qelm.mod.json", meta}}, base + "malformed"),
         AppError::integrity("malformed META-INF/qelm.sha256")},
        {"two listed paths missing",
         zip_of({{"qelm.mod.json", meta}}, base + line("z", "zeta.txt") + line("b", "beta.txt")),
         AppError::integrity("listed entry `beta.txt` is missing from the package")},
        {"list over 1 MiB", zip_of({{"qelm.mod.json", meta}}, base + std::string(1 << 20, '\n')),
         AppError::from_zip("entry too large")},
        {"list of many lines over 1 MiB",
         zip_of(
             {{"qelm.mod.json", meta}}, base +
                                            [] {
                                                // Appends lines f0.txt, f1.txt and so on until the
                                                // text exceeds 1 << 20 bytes; the <= in the loop
                                                // makes the final size strictly larger than the cap.
                                                std::string many;
                                                for (int i = 0; many.size() <= (1 << 20); ++i)
                                                    many += line("z", fmt::format("f{}.txt", i));
                                                return many;
                                            }()),
         AppError::from_zip("entry too large")},
        {"list not UTF-8 after a malformed line",
         zip_of({{"qelm.mod.json", meta}}, base + "malformed\n" + line("z", "\xff.txt")),
         AppError::io("stream did not contain valid UTF-8")},
        {"empty input", "", AppError::from_zip("Not a zip archive")},
        {"plain text", "just some text, not an archive", AppError::from_zip("Not a zip archive")},
    };
    // ASSERT_FALSE stops the whole test at the first case that is wrongly accepted, since
    // r.error() below would not be valid then.
    for (const auto& c : cases) {
        auto r = verdict(c.pkg);
        ASSERT_FALSE(r) << c.what;
        // Compares the full AppError, kind and text together, against the expected one.
        EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().debug();
    }
}

TEST(ModPackage, TamperedBytesOfAPackedEntryAreAReadError) {
    // A stored entry changed inside the archive: its checksum no longer matches.
    zip::Writer w;
    // The search below needs these sixteen bytes to appear verbatim in the archive, and the
    // ASSERT_NE checks that they do.
    w.add("qelm.mod.json", meta, false);
    w.add("main.lua", "AAAAAAAAAAAAAAAA", false);
    std::string pkg = *w.finish();
    auto at = pkg.find("AAAAAAAAAAAAAAAA");
    ASSERT_NE(at, std::string::npos);
    // Only one byte of the content changes, so the CRC stored in the zip headers no longer matches
    // the data.
    pkg[at] = 'B';
    // Without a list the entry is never read, so the package still reads.
    EXPECT_TRUE(read_package_bytes(pkg));
    // The same package with a list forces main.lua to be read and hashed, which is where the
    // corruption surfaces.
    zip::Writer w2;
    w2.add("qelm.mod.json", meta, false);
    w2.add("main.lua", "AAAAAAAAAAAAAAAA", false);
    w2.add("META-INF/qelm.sha256", line(meta, "qelm.mod.json") + line("AAAAAAAAAAAAAAAA", "main.lua"));
    pkg = *w2.finish();
    pkg[pkg.find("AAAAAAAAAAAAAAAA")] = 'B';
    auto r = read_package_bytes(pkg);
    ASSERT_FALSE(r);
    // The failure is an io error mentioning CRC, not the integrity error for a SHA-256 mismatch:
    // the zip reader's CRC check fires first.
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_NE(r.error().text().find("CRC"), std::string::npos) << r.error().text();
}

TEST(ModPackage, DuplicateEntryNameIsReportedAsNotListed) {
    // Two entries whose stored names are the same: the second finds its line used up.
    zip::Writer w;
    w.add("qelm.mod.json", meta);
    // "dup1" and "dup2" have the same length, so renaming in place keeps every offset and length
    // in the archive valid.
    w.add("dup1", "x");
    w.add("dup2", "x");
    w.add("META-INF/qelm.sha256", line(meta, "qelm.mod.json") + line("x", "dup1"));
    std::string pkg = *w.finish();
    // Rewrites the fourth character of each occurrence, in both the local header and the central
    // directory, so both entries end up stored as dup1. The next search starts at the rewritten
    // name, which no longer matches, so the loop moves on.
    for (std::size_t at = pkg.find("dup2"); at != std::string::npos; at = pkg.find("dup2", at)) pkg[at + 3] = '1';
    auto r = read_package_bytes(pkg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::integrity("entry `dup1` is not listed in META-INF/qelm.sha256"));
}

TEST(ModPackage, MetadataRules) {
    auto with = [](std::string json) { return zip_of({{"qelm.mod.json", std::move(json)}}); };
    // Accepted ids are 2 to 64 characters; the last one has exactly 64. The rejected list covers 1
    // and 65 characters, an upper-case letter, a leading digit, a leading underscore and a dot.
    for (std::string_view id : {"ab", "my-mod_2", "a234567890123456789012345678901234567890123456789012345678901234"}) {
        auto r = read_package_bytes(with(test::mod_metadata(id, "1")));
        EXPECT_TRUE(r) << id;
    }
    for (std::string_view id :
         {"a", "a2345678901234567890123456789012345678901234567890123456789012345", "Mod", "1mod", "_mod", "my.mod"})
        EXPECT_EQ(test::error_of(read_package_bytes(with(test::mod_metadata(id, "1")))),
                  AppError::invalid(fmt::format("Invalid mod id `{}`", id)));

    // The version is kept untrimmed, while a version that is empty or only spaces counts as
    // absent.
    auto spaced = read_package_bytes(with(test::mod_metadata("ab", " 1.0 ")));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->version, " 1.0 ");
    for (std::string_view v : {"", "   "})
        EXPECT_EQ(test::error_of(read_package_bytes(with(test::mod_metadata("ab", v)))),
                  AppError::invalid("qelm.mod.json has no version"));

    // Unknown fields such as license are ignored and a null depends becomes empty. In breaks, a
    // repeated key keeps its last value and keys come out sorted, so "a" precedes "z". A repeated
    // top-level id, by contrast, is refused below.
    auto full = read_package_bytes(with(R"({"id": "ab", "version": "1", "depends": null, "license": {"any": [1]},
                                      "breaks": {"z": ">=2", "a": null, "a": "1.x"}, "name": ""})"));
    ASSERT_TRUE(full) << full.error().debug();
    EXPECT_TRUE(full->depends.empty());
    EXPECT_TRUE(full->provides.empty());
    EXPECT_EQ(full->name, "");
    EXPECT_EQ(full->breaks.size(), 2u);
    EXPECT_EQ(full->breaks.at("a"), "1.x");
    EXPECT_EQ(full->breaks.begin()->first, "a");

    struct Bad {
        const char* json;
        const char* part;
    };
    // Each bad document must fail as an invalid error whose text has the fixed prefix and contains
    // the given fragment.
    const Bad bad[] = {
        {R"({"id": "ab", "id": "cd", "version": "1"})", "duplicate field `id`"},
        {R"({"id": "ab"})", "missing field `version`"},
        {R"({"version": "1"})", "missing field `id`"},
        {R"({"id": "ab", "version": "1", "provides": [1]})", "expected a string"},
        {R"({"id": "ab", "version": "1", "depends": []})", "expected a map"},
        {R"({"id": "ab", "version": "1", "name": 5})", "expected a string"},
        {R"({"id": "ab", "version": 1})", "expected a string"},
        {R"({"id": "ab", "version": "1"} x)", "line 1 column"},
        {R"([])", "expected struct ModMetadata"},
    };
    for (const auto& b : bad) {
        auto r = read_package_bytes(with(b.json));
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().kind(), AppError::Kind::invalid);
        EXPECT_TRUE(r.error().text().starts_with("qelm.mod.json is invalid: ")) << r.error().text();
        EXPECT_NE(r.error().text().find(b.part), std::string::npos) << r.error().text();
    }
    // Byte 0xE9 alone is not valid UTF-8; this surfaces as an io error before any JSON parsing.
    auto latin1 = read_package_bytes(with("{\"id\": \"ab\", \"version\": \"caf\xe9\"}"));
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind(), AppError::Kind::io);
}

TEST(ZipArchive, EntryReadStopsAtItsCap) {
    zip::Writer w;
    // 100000 bytes is more than the 65536-byte cap used in the first read below.
    w.add("big", std::string(100000, 'z'));
    std::string bytes = *w.finish();
    auto file = test::file_of(bytes);
    auto a = zip::Archive::open_fd(file.get());
    ASSERT_TRUE(a);
    (void)file.release();
    auto e = a->open_entry(*a->locate("big"));
    ASSERT_TRUE(e);
    std::string out;
    auto r = e->read_all(out, 65536);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, zip::ReadError::Kind::too_large);
    // Entry 0 is the only entry, "big". A cap equal to the entry size succeeds, and the earlier
    // failed read did not leave the archive unusable.
    auto again = a->open_entry(0);
    EXPECT_TRUE(again->read_all(out, 100000));
    EXPECT_EQ(out.size(), 100000u);
}

TEST(ZipArchive, WrittenBytesDoNotDependOnClockOrTimeZone) {
    // Saves TZ so it can be restored afterwards, or unset if it was absent, keeping other tests
    // unaffected.
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The same package is built under UTC and then under a UTC+14 zone; identical bytes show that
    // no local clock or zone reaches the output.
    auto a = test::mod_package("my-mod", "1.0");
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    auto b = test::mod_package("my-mod", "1.0");
    if (old_tz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(a, b);
    // The DOS date of every entry is 1980-01-01 00:00 (date 0x0021, time 0).
    auto header = a.find("PK\x03\x04");
    // The first local file header begins at offset 0.
    ASSERT_EQ(header, 0u);
    // After the 4-byte signature and the 2-byte version, flags and method fields, offset 10 holds
    // the 2-byte modification time and then the 2-byte date, both little-endian.
    EXPECT_EQ(a.substr(10, 4), std::string("\x00\x00\x21\x00", 4));
}

}  // namespace
}  // namespace qelm::mods
