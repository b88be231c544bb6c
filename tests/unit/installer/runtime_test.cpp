/*
 * Tests the Java runtime installer, from reading Mojang's documents to the files on disk.
 * parse_runtime_manifest turns the manifest's files object into a RuntimeLayout of directories,
 * files and links. parse_runtime_index picks the manifest download for a component under linux.
 * create_links_and_marker builds folders, links and file modes inside a runtime folder, then
 * writes the marker last. prepare_runtime fetches the index and manifest through an http client,
 * caches both under shared/runtimes, and returns a plan whose items trust existing files only when
 * the marker on disk matches the manifest's SHA-1.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "support/fake_service.hpp"
#include "support/mojang_mirror.hpp"
#include "support/temp_dir.hpp"
#include "systems/installer/runtime.hpp"

namespace qelm::installer::runtime {
namespace {

namespace fs = std::filesystem;

// Folds a result into one string, "ok" on success, so each case can be checked with one prefix
// comparison.
std::string error_of(const Result<RuntimeLayout>& r) { return r ? "ok" : r.error().display(); }

std::string manifest_with(const std::string& files_json) { return R"({"files": )" + files_json + "}"; }

// Forty hex characters, the length of a SHA-1 hex digest; the checksum cases below use 39
// characters to fall short of it.
const std::string sha = std::string(40, 'a');
// A file entry with only a raw download, valid by default; passing a shorter or non-hex sha1
// exercises the checksum check.
std::string file_entry(const std::string& sha1 = sha) {
    return R"({"type": "file", "downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": 1, "url": "u"}}})";
}

// Each case holds one bad entry and expects its error as a prefix. In "order", "b" comes first in
// the text, yet the link "a" is reported, so entries are checked in sorted path order rather than
// text order.
TEST(RuntimeManifest, TheFirstBrokenEntryInPathOrderFailsTheReading) {
    struct Case {
        const char* name;
        std::string files;
        std::string expected;
    };
    const Case cases[] = {
        {"parent", R"({"../x": {"type": "directory"}})",
         "Integrity check failed: unsafe path in Java runtime manifest: ../x"},
        {"absolute", R"({"/x": {"type": "directory"}})",
         "Integrity check failed: unsafe path in Java runtime manifest: /x"},
        {"drive", R"({"C:x": {"type": "directory"}})",
         "Integrity check failed: unsafe path in Java runtime manifest: C:x"},
        {"inner parent", R"({"a/../b": {"type": "directory"}})",
         "Integrity check failed: unsafe path in Java runtime manifest: a/../b"},
        {"no download", R"({"bin/java": {"type": "file"}})",
         "Integrity check failed: Java runtime file bin/java has no download"},
        {"short checksum", R"({"x": )" + file_entry(std::string(39, 'a')) + "}",
         "Integrity check failed: bad checksum for x"},
        {"not hex", R"({"x": )" + file_entry(std::string(39, 'a') + "g") + "}",
         "Integrity check failed: bad checksum for x"},
        {"no target", R"({"l": {"type": "link"}})", "Integrity check failed: Java runtime link l has no target"},
        {"type case", R"({"d": {"type": "Directory"}})",
         "Integrity check failed: unknown entry type Directory in Java runtime manifest"},
        {"order", R"({"b": {"type": "odd"}, "a": {"type": "link"}})",
         "Integrity check failed: Java runtime link a has no target"},
        {"compressed only", R"({"x": {"type": "file", "downloads": {"lzma": {"sha1": "a", "size": 1, "url": "u"}}}})",
         "malformed data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = error_of(parse_runtime_manifest(manifest_with(c.files)));
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }

    // The manifest that reads lists "z" twice and includes a "./bin/java" path, an uppercase
    // checksum and a link whose target climbs with "../". It still reads, because link escapes are
    // checked only when links are created.
    auto layout = parse_runtime_manifest(
        manifest_with(R"({"z": {"type": "directory"}, "./bin/java": )" + file_entry(std::string(40, 'A')) +
                      R"(, "b/l": {"type": "link", "target": "../z", "downloads": null}, "a": {"type": "directory"},
           "z": {"type": "directory", "executable": true}})"));
    ASSERT_TRUE(layout) << layout.error().debug();
    // Directories come out sorted, and "z" appears once despite being listed twice.
    EXPECT_EQ(layout->directories, (std::vector<std::string>{"a", "z"}));
    ASSERT_EQ(layout->files.size(), 1u);
    EXPECT_EQ(layout->files[0].sha1, std::string(40, 'A')) << "kept as given";
    ASSERT_EQ(layout->links.size(), 1u);
    EXPECT_EQ(layout->links[0].target, "../z");
}

// Only the linux platform is consulted, and the first entry of the component's list wins: S1, not
// S2.
TEST(RuntimeIndex, FirstEntryOfTheComponentUnderLinux) {
    const std::string index = R"({"linux": {"gamma": [{"manifest": {"sha1": "S1", "size": 1, "url": "u1"}},
                                                      {"manifest": {"sha1": "S2", "size": 2, "url": "u2"}}],
                                            "empty": []},
                                  "mac-os": {"gamma": [{"manifest": {"sha1": "S3", "size": 3, "url": "u3"}}]}})";
    auto d = parse_runtime_index(index, "gamma");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sha1, "S1");
    // An empty list and an absent component both give the same "no Java runtime" message.
    for (const char* missing : {"empty", "delta"}) {
        auto r = parse_runtime_index(index, missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), fmt::format("Mojang has no Java runtime {} for linux", missing));
    }
    // Here linux lacks gamma, yet the error is internal rather than "no runtime". A malformed
    // entry under another platform is therefore caught first.
    EXPECT_EQ(test::error_kind(parse_runtime_index(R"({"mac-os": {"gamma": 1}, "linux": {}})", "gamma")),
              AppError::Kind::internal)
        << "every platform must be well-formed";
}

TEST(RuntimeNames, SafePathsComponentsAndTheJavaExecutable) {
    // Relative paths may contain ".", empty segments and hidden names. Empty, rooted (with either
    // slash), drive-like and ".." forms are refused, with either separator.
    for (const char* ok : {"a", "a/b", "./bin/java", "a//b", ".hidden"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
    for (const char* bad : {"", "/a", "\\a", "c:d", "..", "a/../b", "a\\..\\b"})
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
    // A component is stricter than a path: no separator of either kind, no drive colon, and
    // neither "." nor "..".
    for (const char* bad : {"x/y", "a\\b", "c:d", "..", "", "."}) EXPECT_FALSE(is_safe_component(bad)) << bad;
    EXPECT_TRUE(is_safe_component("java-runtime-gamma"));

    auto files = [](std::vector<std::string> paths) {
        std::vector<RuntimeFile> out;
        for (auto& p : paths) out.push_back({p, sha, "u", 1, false});
        return out;
    };
    // Only names ending in the components bin and java count, so "xbin/java" and "bin/javac" do
    // not. In these cases the first match listed is returned.
    EXPECT_EQ(find_java_executable(files({"bin/java", "jre/bin/java"})), "bin/java");
    EXPECT_EQ(find_java_executable(files({"a/bin/java", "b/bin/java"})), "a/bin/java");
    EXPECT_EQ(find_java_executable(files({"jre/bin/java", "xbin/java", "bin/javac"})), "jre/bin/java");
    EXPECT_EQ(find_java_executable(files({"bin/javaw", "lib/java"})), std::nullopt);

    // Purely lexical: "." is dropped, ".." removes the previous part, ".." at the root stays at
    // the root, and surplus ".." in a relative path disappears.
    EXPECT_EQ(normalize_lexically("/r/a/./b/../c"), fs::path("/r/a/c"));
    EXPECT_EQ(normalize_lexically("/../x"), fs::path("/x"));
    EXPECT_EQ(normalize_lexically("a/../../b"), fs::path("b"));
}

// Each test gets a fresh temp dir holding an empty runtime folder; make always writes "MARK" as
// the marker content.
struct RuntimeLinks : ::testing::Test {
    test::OwnTempDir d;
    fs::path rt = d / "shared/runtimes/gamma";
    void SetUp() override { fs::create_directories(rt); }
    Status make(std::vector<RuntimeLink> links, std::vector<std::string> dirs = {},
                std::vector<RuntimeFile> files = {}) {
        return create_links_and_marker(rt, dirs, links, files, "MARK");
    }
};

TEST_F(RuntimeLinks, FoldersLinksModesAndTheMarker) {
    // The java file starts at mode 0600 and is flagged executable in the file list; a plain file
    // sits where the link bin/x is wanted and must be replaced.
    d.write("shared/runtimes/gamma/bin/java", "#!/bin/sh\n");
    ::chmod((rt / "bin/java").c_str(), 0600);
    d.write("shared/runtimes/gamma/bin/x", "a file where a link belongs");
    ASSERT_TRUE(make({{"bin/x", "../lib/y"}}, {"conf/sub", "lib"}, {{"bin/java", sha, "u", 1, true}}));
    EXPECT_TRUE(fs::is_directory(rt / "conf/sub"));
    EXPECT_EQ(fs::read_symlink(rt / "bin/x"), fs::path("../lib/y"));
    // Masking with perms::all compares only the permission bits, so 0600 must have become 0755.
    EXPECT_EQ(fs::status(rt / "bin/java").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(test::TempDir::read(rt / ".qelm-runtime"), "MARK");
}

// A link counts as escaping if its target, resolved inside the runtime (following links made
// earlier), lands outside it. An absolute target counts as escaping even when it points inside.
TEST_F(RuntimeLinks, NoLinkMayLeadOutOfTheRuntime) {
    struct Case {
        const char* name;
        std::vector<RuntimeLink> links;
        const char* refused;
    };
    const Case cases[] = {
        {"climbs", {{"lib/x", "../../../outside"}}, "lib/x"},
        {"absolute outside", {{"lib/x", "/etc"}}, "lib/x"},
        // Inside today, but still into the old folder once the data folder has moved.
        {"absolute inside", {{"lib/x", (rt / "lib").string()}}, "lib/x"},
        // Each looks inside on its own; through the first, the second leads out.
        {"chained", {{"a", "."}, {"b", "a/.."}}, "b"},
        {"chained, later link first", {{"b", "z/.."}, {"z", "."}}, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty runtime folder, so no link left by the previous case
        // affects the next.
        fs::remove_all(rt);
        fs::create_directories(rt);
        auto r = make(c.links);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  fmt::format("Integrity check failed: Java runtime link {} escapes the runtime", c.refused));
        // A refusal leaves neither a marker nor the refused link.
        EXPECT_FALSE(fs::exists(rt / ".qelm-runtime"));
        // symlink_status is used so that a dangling link would still count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(rt / c.refused))) << "no escaping link is left behind";
    }
}

// A non-empty directory where a link should go is an io failure, not an integrity one, and still
// no marker is written.
TEST_F(RuntimeLinks, AFolderWhereALinkGoesFailsTheTask) {
    fs::create_directories(rt / "lib/x/inner");
    auto r = make({{"lib/x", "y"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_FALSE(fs::exists(rt / ".qelm-runtime"));
}

struct RuntimePlanning : ::testing::Test {
    test::FakeService service;
    test::MojangMirror mirror{service};
    test::OwnTempDir d;
    // https_only is turned off because the fake service answers on plain http.
    std::shared_ptr<http::Client> client = [] {
        http::Options o;
        o.https_only = false;
        return http::Client::create(o).value();
    }();
    Result<RuntimePlan> plan(const Endpoints& e) { return prepare_runtime(*client, e, d.path(), "java-runtime-gamma"); }
    // Points the metadata endpoint at a closed port so fetching the index fails at the network
    // level.
    Endpoints offline() const {
        Endpoints e = mirror.endpoints();
        e.mojang_meta = "http://127.0.0.1:" + std::to_string(test::closed_port());
        return e;
    }
};

// The marker is the SHA-1 of the manifest text. Each file in the mirror yields exactly one item,
// and on a first run nothing is trusted.
TEST_F(RuntimePlanning, ItemsJavaMarkerAndTrustFromTheMarker) {
    auto p = plan(mirror.endpoints());
    ASSERT_TRUE(p) << p.error().debug();
    const fs::path rt = d / "shared/runtimes/java-runtime-gamma";
    EXPECT_EQ(p->runtime_dir, rt);
    EXPECT_EQ(p->java, rt / "bin/java");
    EXPECT_EQ(p->marker, crypto::sha1_hex(mirror.runtime_manifest));
    ASSERT_EQ(p->items.size(), mirror.runtime_files.size());
    EXPECT_EQ(p->items[0].target, rt / "bin/java");
    EXPECT_EQ(p->items[0].expected_hash, crypto::sha1_hex(mirror.runtime_files["bin/java"]));
    EXPECT_FALSE(p->items[0].trust_existing);
    // The index and manifest are cached byte for byte.
    EXPECT_EQ(test::TempDir::read(d / "shared/runtimes/all.json"), mirror.runtime_index);
    EXPECT_EQ(test::TempDir::read(d / "shared/runtimes/java-runtime-gamma.json"), mirror.runtime_manifest);

    // Writing the marker, even with a trailing newline, makes the next plan trust files already
    // present.
    d.write("shared/runtimes/java-runtime-gamma/.qelm-runtime", p->marker + "\n");
    p = plan(mirror.endpoints());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->items[0].trust_existing);
}

// Without a cached index, an unreachable server fails the plan as a network error. After one
// successful run, an unreachable host (status 0 keeps the offline endpoints) or a 404 or 503
// answer falls back to the cache with a warning on stderr.
TEST_F(RuntimePlanning, TheCachedIndexStandsInForAnUnreachableOne) {
    auto e = offline();
    auto r = plan(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::network);

    ASSERT_TRUE(plan(mirror.endpoints()));
    for (int status : {0, 404, 503}) {
        SCOPED_TRACE(status);
        if (status) {
            service.reply("GET", std::string(index_path), status);
            e = mirror.endpoints();
        }
        ::testing::internal::CaptureStderr();
        auto p = plan(e);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(p) << p.error().debug();
        EXPECT_TRUE(err.starts_with("[installer] java runtime index unreachable (")) << err;
        EXPECT_TRUE(err.ends_with("); using cached copy\n")) << err;
    }
}

TEST_F(RuntimePlanning, RefusalsBeforeAndAfterTheIndex) {
    // Bad component names are refused before any request is made, as the empty request list
    // checks.
    for (const char* bad : {"x/y", "a\\b", "c:d", "..", "", "."}) {
        auto r = prepare_runtime(*client, mirror.endpoints(), d.path(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "Integrity check failed: bad Java runtime component");
    }
    EXPECT_TRUE(service.requests().empty());

    // A link left on disk that leads out: no runtime file may be written through it.
    fs::create_directories(d / "shared/runtimes/java-runtime-gamma");
    fs::create_directories(d / "outside");
    // A lib link already on disk leads out of the runtime, so the manifest file under lib is
    // refused as unsafe.
    fs::create_directory_symlink("../../../outside", d / "shared/runtimes/java-runtime-gamma/lib");
    auto r = plan(mirror.endpoints());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Integrity check failed: unsafe path in Java runtime manifest: lib/libjli.so");

    // "./bin/java" passes the reading but not the join.
    fs::remove(d / "shared/runtimes/java-runtime-gamma/lib");
    json::Value m = json::parse(mirror.runtime_manifest).value();
    m["files"]["./bin/java"] = m["files"]["bin/java"];
    m["files"].erase("bin/java");
    std::string manifest = json::write(m);
    json::Value idx = json::parse(mirror.runtime_index).value();
    // The index's sha1 is rewritten to the new manifest's digest, so the served manifest matches
    // what the index names.
    idx["linux"]["java-runtime-gamma"][0]["manifest"]["sha1"] = crypto::sha1_hex(manifest);
    service.reply("GET", std::string(index_path), 200, json::write(idx));
    service.reply("GET", test::MojangMirror::runtime_manifest_path, 200, manifest);
    r = plan(mirror.endpoints());
    ASSERT_FALSE(r);
    // The message differs from the manifest-reading one: "./bin/java" passes parsing and is
    // refused only when joined onto the runtime folder.
    EXPECT_EQ(r.error().display(), "Integrity check failed: unsafe path in manifest: ./bin/java");
}

}  // namespace
}  // namespace qelm::installer::runtime
