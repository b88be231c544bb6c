/*
 * Tests the extraction of kept resources from a client jar. It covers which entry names are kept
 * and which are safe, and the staging folder ("resources.partial" beside the target) that replaces
 * the resources and is removed on any failure. It also covers streaming of large entries, stopping
 * through the calling thread's stop scope, parallel readers, the marker text, `resources_match`
 * against the jar, bad archives and `server_jar_path`. Many tests damage or stop the work, then
 * check that the old resources stand unchanged and that no staging folder is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/stop_scope.hpp"
#include "platform/zip.hpp"
#include "support/fake_service.hpp"
#include "support/mojang_mirror.hpp"
#include "support/run_process.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"
#include "systems/installer/resources.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

// Every file under a folder, as "relative/path" -> bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to `root`; folders add no key, so an empty folder is invisible to
    // the comparisons.
    std::map<std::string, std::string> out;
    // By default the iterator does not descend through a linked folder.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::TempDir::read(e.path());
    return out;
}

TEST(Resources, EntryNamesKeptAndSkipped) {
    // Kept names are those under the top-level "assets/" and "data/" folders plus the two
    // top-level files. "assetsx/y" shows the prefix must end in a slash, and "x/pack.mcmeta" shows
    // a nested copy is skipped.
    const std::pair<const char*, bool> kept[] = {
        {"assets/minecraft/lang/en_us.json", true},
        {"data/minecraft/recipes/x.json", true},
        {"pack.mcmeta", true},
        {"version.json", true},
        {"assetsx/y", false},
        {"META-INF/MANIFEST.MF", false},
        {"pack.png", false},
        {"net/minecraft/client/Main.class", false},
        {"x/pack.mcmeta", false},
    };
    for (auto [name, keep] : kept) EXPECT_EQ(is_resource_entry(name), keep) << name;
    // A name is safe while it is relative and no ".." climbs above its root. "assets/a/../b" stays
    // inside, while "assets/./../.." ends one level above.
    const std::pair<const char*, bool> safe[] = {
        {"assets/x", true},     {"assets/a/../b", true},   {"./assets/x", true},      {"/assets/x", false},
        {"../assets/x", false}, {"assets/../../x", false}, {"assets/./../..", false},
    };
    for (auto [name, ok] : safe) EXPECT_EQ(is_safe_entry_name(name), ok) << name;
}

TEST(Resources, ExtractionKeepsExactlyTheResourcesAndWritesTheMarkerLast) {
    test::OwnTempDir d;
    test::FakeService service;
    test::MojangMirror mirror(service);
    fs::path jar = d.write("26.3/client.jar", mirror.client_jar);
    fs::path resources = d / "26.3/resources";
    // A staging folder left behind and a file from an earlier jar must both be gone afterwards.
    d.write("26.3/resources.partial/stale", "left by a killed launcher");
    d.write("26.3/resources/old-file", "from an older jar");
    // The marker is "2:" followed by the jar's SHA-1 in hex.
    const std::string marker = resources_marker(crypto::sha1_hex(mirror.client_jar));
    EXPECT_EQ(marker, "2:" + crypto::sha1_hex(mirror.client_jar));

    ASSERT_TRUE(extract_vanilla_resources(jar, resources, marker));
    std::map<std::string, std::string> expected;
    for (const auto& name : mirror.kept_entries) expected[name] = "kept " + name;
    expected[".extracted"] = marker;
    // An exact match means the old folder was replaced, not merged into, and the marker sits at
    // ".extracted".
    EXPECT_EQ(tree(resources), expected);
    EXPECT_FALSE(fs::exists(d / "26.3/resources.partial"));
    // Entries whose names would land outside the resources folder produce nothing there either.
    EXPECT_FALSE(fs::exists(d / "assets/abs")) << "an absolute name is skipped, not written elsewhere";
    EXPECT_FALSE(fs::exists(d / "26.3/assets/up"));
}

TEST(Resources, AnEntryOfManyPiecesComesThroughWhole) {
    test::OwnTempDir d;
    std::string big(3'000'000, '\0');  // many read pieces long, and not all alike
    // Byte values vary with the index, so a misplaced or repeated piece would show in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    zip::Writer w;
    w.add("assets/big.bin", big);
    w.add("pack.mcmeta", "{}", false);
    fs::path jar = d.write("client.jar", w.finish().value());
    // A link planted in the staging folder's place is removed, not followed.
    d.write("elsewhere/keep", "keep");
    // A folder link stands where the staging folder goes, pointing at a folder that must survive.
    fs::create_directory_symlink(d / "elsewhere", d / "resources.partial");
    ASSERT_TRUE(extract_vanilla_resources(jar, d / "resources", "2:x"));
    EXPECT_EQ(tree(d / "resources"), (std::map<std::string, std::string>{{".extracted", "2:x"},
                                                                         {"assets/big.bin", big},
                                                                         {"pack.mcmeta", "{}"}}));
    // The linked folder still holds only its own file, so the link was removed rather than written
    // through.
    EXPECT_EQ(tree(d / "elsewhere"), (std::map<std::string, std::string>{{"keep", "keep"}}));
}

// An entry of 256 MiB (zeros, so the jar stays small) extracted by a process of its own: the
// peak memory the kernel counted for that process stays far below the entry, which therefore
// never stood whole in memory.
TEST(Resources, AnEntryIsWrittenAsItIsReadNeverHeldWhole) {
    test::OwnTempDir d;
    // 256 MiB: 256 shifted left by 20.
    constexpr std::uint64_t entry = std::uint64_t{256} << 20;
    fs::path jar;
    {
        zip::Writer w(zip::Writer::Options{.deflate_level = 1});
        w.add("assets/zeros.bin", std::string(entry, '\0'));
        w.add("pack.mcmeta", "{}", false);
        const std::string bytes = w.finish().value();
        // A jar under 4 MiB means the jar itself cannot explain a large peak.
        ASSERT_LT(bytes.size(), 4u << 20);
        jar = d.write("client.jar", bytes);
    }
    // A separate process gives the extraction a peak memory figure of its own, read from its
    // output.
    auto run = test::run_process({QELM_EXTRACT_RESOURCES, jar.string(), (d / "resources").string(), "2:x"}, {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(fs::file_size(d / "resources/assets/zeros.bin"), entry);
    // Instrumented builds use memory of their own, so the bound is checked only without
    // sanitizers.
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    // "  12345 kB": the peak resident size of the extracting process.
    const std::uint64_t peak = std::stoull(run.out) << 10;
    // The bound is 64 MiB, a quarter of the entry.
    EXPECT_LT(peak, entry / 4) << "peak memory " << (peak >> 20) << " MiB";
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // Returns 0 while the file does not exist yet, so the watcher can poll from the start.
    return ec ? 0 : n;
}

// A stop of the calling thread, asked for while one large entry streams, ends the extraction
// within a MiB or so of where it stood, and takes back its staging folder; the resources stay
// as they were.
TEST(Resources, AStopEndsAnEntryAsItStreamsAndLeavesNoStagingFolder) {
    test::OwnTempDir d;
    test::FakeService service;
    // The mirror jar holds an extra entry of 256 MiB of zeros under `zeros_entry`.
    test::MojangMirror mirror(service, {.zero_bytes = std::uint64_t{256} << 20});
    const fs::path jar = d.write("26.3/client.jar", mirror.client_jar);
    const fs::path staging = d / "26.3/resources.partial";
    const fs::path zeros = staging / test::MojangMirror::zeros_entry;
    d.write("26.3/resources/old", "as it was");

    std::stop_source stop;
    std::uintmax_t at_stop = 0, most = 0;
    // Spins until the staging copy of the zeros entry reaches 16 MiB, then asks for the stop and
    // records the size. It then keeps the largest size it sees until the test ends it.
    std::jthread watch([&](std::stop_token done) {
        while (!done.stop_requested() && size_of(zeros) < (16u << 20)) std::this_thread::yield();
        stop.request_stop();
        at_stop = size_of(zeros);
        while (!done.stop_requested()) most = std::max(most, size_of(zeros));
    });
    Status r;
    {
        // The scope ties the stop to this thread only while the extraction runs.
        runtime::StopScope scope(stop.get_token());
        r = extract_vanilla_resources(jar, d / "26.3/resources", "2:x");
    }
    // The watcher's own stop ends its polling loop after the extraction has returned.
    watch.request_stop();
    watch.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::cancelled()) << r.error().debug();
    // `min` keeps the difference from wrapping: if the watcher never sampled after the stop,
    // `most` is 0 and the difference is 0.
    EXPECT_LT(most - std::min(most, at_stop), 4u << 20)
        << "the entry went on for " << ((most - at_stop) >> 20) << " MiB after the stop";
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(tree(d / "26.3/resources"), (std::map<std::string, std::string>{{"old", "as it was"}}));
}

// A stop asked for before the work, with enough files for several readers (each on the
// blocking pool, which carries the stop): the extraction and the check of resources that
// stand whole both end `cancelled`, never as done or as a match.
TEST(Resources, AStopEndsTheExtractionAndTheCheckOfEveryReader) {
    test::OwnTempDir d;
    zip::Writer w;
    // 700 entries spread over 13 folders, named r0000 to r0699.
    for (int i = 0; i < 700; ++i) w.add(fmt::format("assets/m/{}/r{:04}.json", i % 13, i), "{}", false);
    const fs::path jar = d.write("client.jar", w.finish().value());
    ASSERT_TRUE(extract_vanilla_resources(jar, d / "resources", "2:x"));
    const auto before = tree(d / "resources");

    std::stop_source stop;
    // The stop is requested before the scope opens, so every reader starts already stopped.
    stop.request_stop();
    runtime::StopScope scope(stop.get_token());
    auto check = resources_match(jar, d / "resources");
    // The extra text is built only on failure, when `check` holds a bool.
    ASSERT_FALSE(check) << "answered " << *check << " without a look at the stop";
    EXPECT_EQ(check.error(), AppError::cancelled());
    auto again = extract_vanilla_resources(jar, d / "resources", "2:x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::cancelled());
    // The stopped extraction left neither a staging folder nor any change to the earlier output.
    EXPECT_FALSE(fs::exists(d / "resources.partial"));
    EXPECT_EQ(tree(d / "resources"), before);
}

// Enough resources for several readers to write them at once.
TEST(Resources, ManyResourcesComeOutAsOneReaderWouldWriteThem) {
    test::OwnTempDir d;
    // Builds the 700 resources, letting `more` append extra entries after each one.
    auto jar_of = [](const std::function<void(zip::Writer&, int)>& more) {
        zip::Writer w;
        for (int i = 0; i < 700; ++i) {
            w.add(fmt::format("assets/m/{}/r{:04}.json", i % 13, i), fmt::format("resource {:04}", i), false);
            more(w, i);
        }
        return w.finish().value();
    };
    std::map<std::string, std::string> expected{{".extracted", "2:x"}};
    for (int i = 0; i < 700; ++i)
        expected[fmt::format("assets/m/{}/r{:04}.json", i % 13, i)] = fmt::format("resource {:04}", i);

    const fs::path plain = d.write("plain.jar", jar_of([](zip::Writer&, int) {}));
    ASSERT_TRUE(extract_vanilla_resources(plain, d / "plain", "2:x"));
    EXPECT_EQ(tree(d / "plain"), expected);
    // Checked by several readers too, the last file as surely as the first.
    EXPECT_TRUE(resources_match(plain, d / "plain").value());
    // Removing the last entry written shows the check covers every reader's share.
    fs::remove(d / "plain/assets/m/10/r0699.json");
    EXPECT_FALSE(resources_match(plain, d / "plain").value());

    // Two names of one file: the later in the jar gives its content.
    const std::string twice = jar_of([](zip::Writer& w, int i) {
        if (i == 349) w.add("assets/twice.json", "first");
        // "assets/m/../twice.json" names the same file as "assets/twice.json", and it comes later
        // in the jar.
        if (i == 350) w.add("assets/m/../twice.json", "last");
    });
    ASSERT_TRUE(extract_vanilla_resources(d.write("twice.jar", twice), d / "twice", "2:x"));
    expected["assets/twice.json"] = "last";
    EXPECT_EQ(tree(d / "twice"), expected);
    EXPECT_TRUE(resources_match(d / "twice.jar", d / "twice").value()) << "else every verify extracts again";

    // A damaged entry among them fails the extraction, whichever reader met it.
    std::string damaged = jar_of([](zip::Writer&, int) {});
    // Flips the low bit of one byte inside entry 350's content, which lies in another reader's
    // part of the jar.
    damaged[damaged.find("resource 0350")] ^= 1;
    auto r = extract_vanilla_resources(d.write("damaged.jar", damaged), d / "damaged", "2:x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io) << r.error().debug();
    // On failure the target folder is not even created.
    EXPECT_FALSE(fs::exists(d / "damaged"));
}

TEST(Resources, TheMarkerMatchesOnlyItsOwnText) {
    test::OwnTempDir d;
    const std::string expected = "2:0123abcd";
    const std::pair<const char*, bool> cases[] = {
        {"2:0123abcd", true}, {"2:0123abcd\n", true}, {"  2:0123abcd \r\n", true},
        {"0123abcd", false},  {"1:0123abcd", false},  {"2:0123ABCD", false},
        {"", false},
    };
    for (auto [text, match] : cases) {
        SCOPED_TRACE(text);
        // Surrounding spaces, CR and LF are ignored. The prefix and case must match exactly, and
        // an empty file never matches.
        EXPECT_EQ(marker_matches(d.write("marker", text), expected), match);
    }
    // A missing marker file is a plain mismatch, not an error.
    EXPECT_FALSE(marker_matches(d / "missing", expected));
}

TEST(Resources, TheResourcesMatchTheJarOnlyWhileEveryKeptEntryStandsWhole) {
    test::OwnTempDir d;
    test::FakeService service;
    test::MojangMirror mirror(service);
    const fs::path jar = d.write("26.3/client.jar", mirror.client_jar);
    const fs::path resources = d / "26.3/resources";
    const std::string lang = "assets/minecraft/lang/en_us.json";
    // Exactly the bytes the mirror writes for this entry, so a same-length change keeps the file
    // size.
    const std::string same_length = "kept " + lang;
    // What may happen to the resources behind the marker's back.
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"a resource deleted", [&] { fs::remove(resources / lang); }},
        {"a resource emptied", [&] { d.write("26.3/resources/" + lang, ""); }},
        {"a resource changed, same length",
         [&] { d.write("26.3/resources/" + lang, std::string(same_length.size(), 'x')); }},
        {"a folder where a resource belongs",
         [&] {
             fs::remove(resources / lang);
             fs::create_directories(resources / lang);
         }},
        {"a link to a faithful copy elsewhere",
         [&] {
             fs::remove(resources / lang);
             // Even a link to the right bytes fails the check.
             fs::create_symlink(d.write("copy/en_us.json", same_length), resources / lang);
         }},
        {"a folder on the way linked to a faithful copy",
         [&] {
             // Moves "data" out and links it back, so every path under it passes through a link.
             fs::copy(resources / "data", d / "data-copy", fs::copy_options::recursive);
             fs::remove_all(resources / "data");
             fs::create_directory_symlink(d / "data-copy", resources / "data");
         }},
        {"every resource gone but the marker",
         [&] {
             // Only ".extracted" is left, and the marker alone does not count as a match.
             for (const char* top : {"assets", "data", "pack.mcmeta", "version.json"}) fs::remove_all(resources / top);
         }},
        {"the folder gone", [&] { fs::remove_all(resources); }},
    };
    // Each damage starts from a fresh extraction, so the cases do not add up.
    auto extract = [&] {
        fs::remove_all(resources);
        ASSERT_TRUE(extract_vanilla_resources(jar, resources, "2:x"));
    };
    extract();
    EXPECT_TRUE(resources_match(jar, resources).value());
    d.write("26.3/resources/assets/qelm/tovrik_merged.png", "from the build");
    // Extra files, such as ones merged in from a build, do not break the match.
    EXPECT_TRUE(resources_match(jar, resources).value()) << "files the jar does not hold are no damage";
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        extract();
        damage();
        EXPECT_FALSE(resources_match(jar, resources).value());
    }
    // A missing jar is a mismatch rather than an error.
    EXPECT_FALSE(resources_match(d / "missing.jar", resources).value());
}

TEST(Resources, ABadArchiveIsNotAValidPackage) {
    test::OwnTempDir d;
    // Both garbage and an empty file count as invalid input, not as an I/O failure.
    for (std::string bytes : {std::string("this is not a zip archive"), std::string()}) {
        SCOPED_TRACE(bytes);
        auto r = extract_vanilla_resources(d.write("client.jar", bytes), d / "resources", "2:x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::invalid);
        EXPECT_TRUE(r.error().text().starts_with("not a valid package: ")) << r.error().text();
        EXPECT_FALSE(fs::exists(d / "resources/.extracted"));
    }
    auto missing = extract_vanilla_resources(d / "nothing.jar", d / "resources", "2:x");
    ASSERT_FALSE(missing);
    // An absent jar is an I/O error, unlike a present but unreadable one.
    EXPECT_EQ(missing.error().kind(), AppError::Kind::io);
}

// An extraction that fails takes back its staging folder, whatever it had written, and leaves
// the resources as they were.
TEST(Resources, AFailedExtractionLeavesNoStagingFolder) {
    test::OwnTempDir d;
    const std::string damaged = [] {
        zip::Writer w;
        w.add("assets/first.txt", "written before the damage", false);
        w.add("pack.mcmeta", "stored bytes that no longer match their checksum", false);
        std::string bytes = w.finish().value();
        // Changes one byte of the pack.mcmeta content, so only its checksum check can catch it,
        // after "assets/first.txt" was already staged.
        bytes[bytes.find("no longer match")] = 'N';
        return bytes;
    }();
    const std::pair<const char*, std::optional<std::string>> jars[] = {
        {"not an archive", "this is not a zip archive"},
        {"missing", std::nullopt},
        {"an entry that does not match its checksum", damaged},
    };
    for (const auto& [what, bytes] : jars) {
        SCOPED_TRACE(what);
        const fs::path jar = d / "26.3/client.jar";
        // Removed each round so the "missing" case really has no jar.
        fs::remove(jar);
        if (bytes) d.write("26.3/client.jar", *bytes);
        // Rewritten each round so the resources start from the same old content.
        d.write("26.3/resources/pack.mcmeta", "from an older jar");
        ASSERT_FALSE(extract_vanilla_resources(jar, d / "26.3/resources", "2:x"));
        EXPECT_FALSE(fs::exists(d / "26.3/resources.partial"));
        EXPECT_EQ(tree(d / "26.3/resources"),
                  (std::map<std::string, std::string>{{"pack.mcmeta", "from an older jar"}}));
    }
}

TEST(ServerJar, PathAndItemFromTheVersion) {
    // The SHA-1 is given in upper case, with size 42.
    mojang::Artifact server{"", "ABCDEF0123456789ABCDEF0123456789ABCDEF01", 42, "https://example.test/server.jar"};
    auto jar = server_jar_path("/data", "26.3", server);
    ASSERT_TRUE(jar);
    EXPECT_EQ(jar->path, fs::path("/data/shared/servers/26.3/server.jar"));
    EXPECT_EQ(jar->item.target, jar->path);
    // The hash is stored in lower case.
    EXPECT_EQ(jar->item.expected_hash, "abcdef0123456789abcdef0123456789abcdef01");
    EXPECT_EQ(jar->item.hash_kind, HashKind::Sha1);
    EXPECT_EQ(jar->item.size, 42u);
    // An existing server jar is not trusted without checking it.
    EXPECT_FALSE(jar->item.trust_existing);
    // Empty, "." and ".." versions are refused, as are separators of either kind; "1..2" shows a
    // ".." inside a version is refused too.
    for (const char* bad : {"", ".", "..", "1..2", "a/b", "a\\b"}) {
        auto r = server_jar_path("/data", bad, server);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "Integrity check failed: bad Minecraft version");
    }
}

}  // namespace
}  // namespace qelm::installer
