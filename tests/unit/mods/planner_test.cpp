// The install planner against a local HTTPS catalogue trusted through the tests' CA: the
// resolution, its checks, the downloads and what ends up in the mods folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <map>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/profiles/store.hpp"
#include "support/fake_service.hpp"
#include "support/profile_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_cert.hpp"
#include "systems/api/client.hpp"
#include "systems/api/mock/mock.hpp"
#include "unit/commands/service_fixture.hpp"
#include "workflows/mods/manage.hpp"
#include "workflows/mods/planner.hpp"

namespace qelm::mods {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test::expect_error;
using Kind = AppError::Kind;

Value obj(std::string_view text) { return json::parse(text).value(); }

// Fixture that starts a test app pointed at a local HTTPS fake service, whose CA the app trusts
// through its environment. It keeps a catalogue and a file map in memory that `serve()` publishes.
// Every test works on profile "p" and its mods folder `dir`.
class Planner : public ::testing::Test {
protected:
    // Order matters here: `start()` yields the state whose paths the profile file and `dir` are
    // built from, and the profile must exist before any plan reads it.
    void SetUp() override {
        st = app.start().value();
        write_profile(R"({"id":"p"})");
        dir = st->paths.instances_dir / "p" / "mods";
    }

    // Truncates, so a later call replaces the whole profile, as the Minecraft-version case below
    // does.
    void write_profile(std::string_view text) {
        fs::create_directories(st->paths.profiles_dir);
        std::ofstream(st->paths.profiles_dir / "p.json", std::ios::trunc) << text;
    }

    // Publishes a version of `slug`: a real package (id = slug) served under /files/.
    // `meta` adds to the published metadata (breaks, provides, another id); `tweak` changes
    // the published record itself.
    Value publish(const std::string& slug, const std::string& version, Value depends = Value::object(),
                  Value meta = Value::object(), const std::function<void(Value&)>& tweak = {}) {
        // The package is built from the same slug, version and depends as the metadata, so its id
        // matches the catalogue id unless `meta` overrides "id".
        std::string bytes = api::mock::build_mod_package(slug, version, depends).value();
        std::string file = fmt::format("{}-{}.qelmm", slug, version);
        files[file] = bytes;
        // "breaks" and "provides" start empty; the loop below lets `meta` override any key,
        // including the ones set here.
        Value m = obj(R"({"breaks":{},"provides":[]})");
        m["id"] = slug;
        m["version"] = version;
        m["depends"] = depends;
        for (auto& [k, v] : meta.items()) m[k] = v;
        Value v = Value::object();
        v["version"] = version;
        v["file_url"] = fmt::format("{}/files/{}", service.base(), file);
        v["file_name"] = file;
        // Digest and size are taken from the exact bytes that will be served, so the download
        // checks pass unless `tweak` changes them.
        v["sha256"] = crypto::sha256_hex(bytes);
        v["size"] = bytes.size();
        v["metadata"] = m;
        // Runs after every field is set, so it can replace the URL, size or digest, add fields
        // such as "game_versions", or register extra routes on the service.
        if (tweak) tweak(v);
        // Versions of a slug are listed in the order they were published.
        catalogue[slug].push_back(v);
        // Each publish re-registers the listings and files. Tests that edit `catalogue` or `files`
        // directly must call `serve()` themselves afterwards.
        serve();
        return v;
    }

    // Each slug gets a canned JSON listing of all its versions, and each file gets a route that
    // returns its bytes.
    void serve() {
        for (const auto& [slug, versions] : catalogue)
            service.reply("GET", fmt::format("/mods/{}/versions", slug), 200, json::write(versions));
        for (const auto& [name, bytes] : files)
            service.route("GET", "/files/" + name, [bytes](const httplib::Request&, httplib::Response& res) {
                res.set_content(bytes, "application/octet-stream");
            });
    }

    // An installed mod whose package file exists in the folder, as a command recorded it.
    void installed(std::string_view record) {
        // Records a mod the way a command would. The package file is written first, and the record
        // then gets that file's digest and stat, so the planner sees it as intact.
        Value r = obj(record);
        fs::create_directories(dir);
        const fs::path file = dir / r["file_name"].get<std::string>();
        const std::string package = test::mod_package(r["id"].get<std::string>(), r["version"].get<std::string>());
        std::ofstream(file, std::ios::binary) << package;
        r["sha256"] = crypto::sha256_hex(package);
        r["stat"] = test::stat_as_read(file);
        // Appends to the existing index, so several calls build one list; the first call starts
        // from an empty "mods" array.
        Value index = fs::exists(dir / ".qelm-launcher.json")
                          ? json::parse(test::TempDir::read(dir / ".qelm-launcher.json")).value()
                          : obj(R"({"mods":[]})");
        index["mods"].push_back(r);
        std::ofstream(dir / ".qelm-launcher.json", std::ios::trunc) << json::write(index);
    }

    Result<InstallOutcome> install(std::string_view slug, std::optional<std::string> exact = std::nullopt,
                                   bool update = false) {
        // `exact` pins a version; `update` is passed straight through to `plan_and_install`.
        return plan_and_install(*app.handle, *st, "p", slug, exact, update);
    }

    // Read from disk, so it shows what was committed rather than what the outcome reports.
    std::vector<InstalledMod> index() const { return load_index(dir); }
    // The catalogue's requests: a plan also asks for the channel's release manifest (here
    // none is published) to learn the Minecraft version, which is not one of them.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests())
            if (!r.target.starts_with("/releases/")) out.push_back(r.target);
        return out;
    }
    // Sorted names of every entry, the index and lock included; the list is empty when the folder
    // was never created.
    std::vector<std::string> folder() const {
        std::vector<std::string> out;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every entry of the folder but its lock file, with the digest of each file.
    std::map<std::string, std::string> snapshot() const {
        // Directories map to "(other)", so a stray folder still takes part in the comparison.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            if (name != lock_file_name)
                out[name] = e.is_regular_file() ? crypto::sha256_hex(test::TempDir::read(e.path())) : "(other)";
        }
        return out;
    }
    // `events()` holds everything the app has emitted so far, so counts are running totals (1,
    // then 2 in the first test). Each event must name profile "p".
    std::size_t changed_events() const {
        std::size_t n = 0;
        for (const auto& e : app.handle->events())
            if (e.name == "mods://changed") {
                EXPECT_EQ(e.payload, "p");
                ++n;
            }
        return n;
    }

    // Members are initialised in declaration order, so the CA directory, certificate and service
    // all exist before `app` reads `service.base()` and the certificate path into its environment.
    test::TempDir certs;
    test::TestCert cert{certs};
    test::FakeService service{cert};
    test::TestApp app{
        {{"QELM_DEV", "1"}, {"QELM_API_BASE", service.base()}, {"QELM_TEST_CA_FILE", cert.cert().string()}}};
    // Set in `SetUp()`.
    std::shared_ptr<AppState> st;
    fs::path dir;
    // Slug mapped to its published version records, and file name mapped to package bytes;
    // `serve()` reads both.
    std::map<std::string, std::vector<Value>> catalogue;
    std::map<std::string, std::string> files;
};

// "zed" needs "mid" (and the built-in "minecraft"), and "mid" needs alpha ^2. Of alpha 2.4.0 and
// 3.0.0, only 2.4.0 fits ^2.
TEST_F(Planner, AChainIsResolvedBreadthFirstAndWrittenInKeyOrder) {
    publish("zed", "1.0", obj(R"({"mid":">=1","minecraft":"*"})"));
    publish("mid", "1.0", obj(R"({"alpha":"^2"})"));
    publish("alpha", "2.4.0");
    publish("alpha", "3.0.0");
    auto r = install("zed");
    ASSERT_TRUE(r) << r.error().debug();

    // Lookups follow the chain level by level (zed, then mid, then alpha); "minecraft" is never
    // looked up. Downloads then follow the sorted order of ids.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/mods/zed/versions", "/mods/mid/versions", "/mods/alpha/versions",
                                        "/files/alpha-2.4.0.qelmm", "/files/mid-1.0.qelmm", "/files/zed-1.0.qelmm"}));
    for (const auto& req : service.requests()) {
        EXPECT_FALSE(req.header("Authorization"));
        // Packages come with the HTTP client's own default headers.
        if (req.target.starts_with("/files/")) {
            EXPECT_EQ(req.header("User-Agent"), "QelmLauncher/0.1.19");
        }
    }
    // Only "zed" was asked for, so it alone is flagged as not a dependency.
    ASSERT_EQ(r->installed.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, bool>> want = {{"alpha", "2.4.0", true},
                                                                          {"mid", "1.0", true},
                                                                          {"zed", "1.0", false}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const InstalledMod& m = r->installed[i];
        EXPECT_EQ(std::tie(m.id, m.version, m.dependency),
                  std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i])));
        EXPECT_EQ(m.slug, m.id);
        EXPECT_EQ(m.source, "catalog");
        EXPECT_EQ(m.sha256, crypto::sha256_hex(files.at(m.file_name)));
    }
    // The outcome's list serialises exactly like the index written to disk.
    EXPECT_EQ(json::write(json::to_value(*r)["installed"]), json::write([&] {
                  Value list = Value::array();
                  for (const auto& m : index()) list.push_back(json::to_value(m));
                  return list;
              }()));
    // Only the index, the lock and the three packages remain; no temporary files are left behind.
    EXPECT_EQ(folder(), (std::vector<std::string>{".qelm-launcher.json", ".qelm-launcher.lock", "alpha-2.4.0.qelmm",
                                                  "mid-1.0.qelmm", "zed-1.0.qelmm"}));
    EXPECT_EQ(changed_events(), 1u);

    // Installed already: nothing is fetched but the index is written and announced.
    service.clear_log();
    auto again = install("zed");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->installed.empty());
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(changed_events(), 2u);
    // So is a built-in name.
    auto builtin = install("minecraft");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(json::write(json::to_value(*builtin)), R"({"installed":[]})");
    EXPECT_TRUE(targets().empty());
}

// "top" reaches libx through p1 (>=2) and p2 (<2). The breadth-first plan fixes 2.1.0 for p1
// first, so p2's <2 is what conflicts.
TEST_F(Planner, EachConflictNamesItsValues) {
    publish("top", "1.0", obj(R"({"p1":"*","p2":"*"})"));
    publish("p1", "1.0", obj(R"({"libx":">=2"})"));
    publish("p2", "1.0", obj(R"({"libx":"<2"})"));
    publish("libx", "2.1.0");
    publish("libx", "1.5.0");
    publish("needy", "1.0", obj(R"({"libz":">=1.2"})"));
    publish("picky", "1.0", obj(R"({"libx":">=5"})"));
    publish("breaker", "1.0", Value::object(), obj(R"({"breaks":{"old":"<2"}})"));
    publish("selfish", "1.0", obj(R"({"liby":"*"})"), obj(R"({"breaks":{"liby":"1.x"}})"));
    publish("liby", "1.0");
    publish("provider", "1.0", obj(R"({"libx":"*"})"), obj(R"({"provides":["libx"]})"));
    // "old" has no source; "user" records a libx <2 dependency that any new plan must keep
    // satisfied.
    installed(R"({"id":"old","name":"Old Mod","version":"1.0","file_name":"old-1.0.qelmm"})");
    installed(
        R"({"id":"user","name":"User","version":"1.0","file_name":"user-1.0.qelmm","depends":{"libx":"<2"},"source":"catalog"})");

    // The asked-for slug itself is reported with "*" when it is absent. An exact version that
    // isn't published is reported as no match for "*".
    const std::tuple<const char*, std::optional<std::string>, Kind, const char*> cases[] = {
        {"top", {}, Kind::conflict, "Mods need conflicting versions of `libx`: 2.1.0 is planned but <2 is required"},
        {"needy", {}, Kind::not_found, "Requires `libz` >=1.2, which is not in the Qelm mod catalogue"},
        {"foo", {}, Kind::not_found, "Requires `foo` *, which is not in the Qelm mod catalogue"},
        {"picky", {}, Kind::conflict, "No version of `libx` matches >=5"},
        {"libx", "9.9", Kind::conflict, "No version of `libx` matches *"},
        {"breaker", {}, Kind::conflict, "breaker 1.0 is incompatible with Old Mod 1.0"},
        {"selfish", {}, Kind::conflict, "selfish 1.0 is incompatible with liby 1.0"},
        {"libx", "2.1.0", Kind::conflict, "User requires libx <2, but this would install 2.1.0"},
    };
    for (const auto& [slug, exact, kind, message] : cases) {
        SCOPED_TRACE(slug);
        auto r = install(slug, exact);
        ASSERT_FALSE(r);
        expect_error(r.error(), kind, message);
    }
    // A name a planned mod provides is served by it and never fetched.
    service.clear_log();
    auto provided = install("provider");
    ASSERT_TRUE(provided) << provided.error().debug();
    EXPECT_EQ(targets(), (std::vector<std::string>{"/mods/provider/versions", "/files/provider-1.0.qelmm"}));

    // A known Minecraft version names itself.
    write_profile(R"({"id":"p","minecraft_version":"1.21"})");
    publish("old-game", "1.0", Value::object(), Value::object(),
            [](Value& v) { v["game_versions"] = obj(R"(["1.20"])"); });
    auto r = install("old-game");
    ASSERT_FALSE(r);
    expect_error(r.error(), Kind::conflict, "No version of `old-game` matching * supports Minecraft 1.21");
    // Only the successful "provider" install announced a change; none of the failures did.
    EXPECT_EQ(changed_events(), 1u);
}

TEST_F(Planner, DownloadsAreRefusedBeforeAnythingIsWritten) {
    // A second service with no test certificate; its URL is what the "insecure" and "moved" cases
    // point at.
    test::FakeService plain;
    plain.reply("GET", "/x.qelmm", 200, "x");
    auto url = [&](const std::string& file) { return fmt::format("{}/files/{}", service.base(), file); };
    publish("insecure", "1.0", {}, {}, [&](Value& v) { v["file_url"] = plain.base() + "/x.qelmm"; });
    publish("shouting", "1.0", {}, {},
            [&](Value& v) { v["file_url"] = "HTTPS://" + v["file_url"].get<std::string>().substr(8); });
    // A declared size of 536870913 bytes is refused before any download; the check below sees only
    // the listing request.
    publish("huge", "1.0", {}, {}, [](Value& v) { v["size"] = 536870913; });
    // The tweak only registers a 302 redirect to the plain service; the URL is pointed at it on
    // the next line, after `publish()` has already stored the record.
    publish("moved", "1.0", {}, {}, [&](Value&) {
        service.reply("GET", "/files/moved-away", 302, "", {{"Location", plain.base() + "/x.qelmm"}});
    });
    catalogue["moved"][0]["file_url"] = url("moved-away");
    // One byte under the real size is reported with the same digest message as a wrong hash.
    publish("long", "1.0", {}, {}, [](Value& v) { v["size"] = v["size"].get<std::uint64_t>() - 1; });
    publish("tampered", "1.0", {}, {}, [](Value& v) { v["sha256"] = crypto::sha256_hex("other"); });
    // The package says "renamed" but the metadata says "other".
    publish("renamed", "1.0", {}, obj(R"({"id":"other"})"));
    // No route exists for this file, so the download fails at the network level.
    publish("missing", "1.0", {}, {}, [&](Value& v) { v["file_url"] = url("nowhere.qelmm"); });
    // Needed after the direct edit of "moved" in `catalogue`.
    serve();

    const std::tuple<const char*, Kind, const char*> cases[] = {
        {"insecure", Kind::integrity, "mod download must use https"},
        {"shouting", Kind::integrity, "mod download must use https"},
        {"huge", Kind::invalid, "mod package is too large"},
        {"moved", Kind::network, nullptr},
        {"long", Kind::integrity, "long-1.0.qelmm does not match its published SHA-256"},
        {"tampered", Kind::integrity, "tampered-1.0.qelmm does not match its published SHA-256"},
        {"renamed", Kind::integrity, "package id `renamed` does not match the catalogue id `other`"},
        {"missing", Kind::network, nullptr},
    };
    for (const auto& [slug, kind, message] : cases) {
        SCOPED_TRACE(slug);
        service.clear_log();
        auto r = install(slug);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
        if (message) {
            EXPECT_EQ(r.error().text(), message);
        }
        // A package that is too large is refused from its listing, before any download is
        // attempted.
        if (std::string_view(slug) == "huge") {
            EXPECT_EQ(targets(), (std::vector<std::string>{"/mods/huge/versions"}));
        }
    }
    // Neither the non-https URL nor the redirect target ever received a request.
    EXPECT_TRUE(plain.requests().empty());
    // Not even an index: the lock file of the folder alone.
    EXPECT_EQ(folder(), std::vector<std::string>{".qelm-launcher.lock"});
    EXPECT_EQ(changed_events(), 0u);

    // The published digest's letter case does not matter.
    publish("upper", "1.0", {}, {}, [](Value& v) { v["sha256"] = text::ascii_upper(v["sha256"].get<std::string>()); });
    EXPECT_TRUE(install("upper"));
}

// "lib" 1.5 is installed as a dependency. "app" accepts it (>=1), while "tool" needs >=2, which
// forces 2.0.
TEST_F(Planner, DependencyFlagsAndWhatIsFetchedAgain) {
    publish("app", "1.0", obj(R"({"lib":">=1"})"));
    publish("lib", "1.0");
    publish("lib", "2.0");
    publish("tool", "1.0", obj(R"({"lib":">=2"})"));
    // A dependency installed with a fitting version is neither fetched nor rewritten.
    installed(
        R"({"id":"lib","slug":"lib","name":"lib","version":"1.5","file_name":"lib-1.5.qelmm","dependency":true,"source":"catalog"})");
    ASSERT_TRUE(install("app"));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/mods/app/versions", "/files/app-1.0.qelmm"}));

    // One that does not fit is replaced and stays a dependency; its old file goes.
    auto tool = install("tool");
    ASSERT_TRUE(tool) << tool.error().debug();
    // Returns an empty record for an absent id, so a missing mod fails on its fields instead of
    // crashing.
    auto find = [&](std::string_view id) {
        for (const auto& m : index())
            if (m.id == id) return m;
        return InstalledMod{};
    };
    EXPECT_EQ(find("lib").version, "2.0");
    EXPECT_TRUE(find("lib").dependency);
    EXPECT_FALSE(fs::exists(dir / "lib-1.5.qelmm"));

    // Asked for by version, or updated, a dependency becomes explicit and stays so.
    ASSERT_TRUE(install("lib", "2.0"));
    EXPECT_FALSE(find("lib").dependency);
    ASSERT_TRUE(install("lib", std::nullopt, true));
    EXPECT_FALSE(find("lib").dependency);
    // app, tool and lib: the lib record was replaced in place, not added twice.
    EXPECT_EQ(index().size(), 3u);
    EXPECT_TRUE(fs::exists(dir / "lib-2.0.qelmm"));
}

// The plan puts alpha then zed in place; a directory squats on zed's name, so the second step
// fails after alpha 1.0 was ready.
TEST_F(Planner, AFailedWriteLeavesEveryModTheProfileHadWithItsFile) {
    publish("zed", "1.0", obj(R"({"alpha":">=1"})"));
    publish("alpha", "1.0");
    installed(
        R"({"id":"alpha","slug":"alpha","name":"alpha","version":"0.9","file_name":"alpha-0.9.qelmm","dependency":true,"source":"catalog"})");
    installed(R"({"id":"keep","name":"Keep","version":"1.0","file_name":"keep.qelmm"})");
    auto before = test::TempDir::read(dir / ".qelm-launcher.json");
    // The second package cannot be put in place: a folder stands at its name.
    fs::create_directories(dir / "zed-1.0.qelmm");
    auto r = install("zed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::io);
    // Rolled back byte for byte: alpha stays at 0.9 with its file, and "keep" is untouched.
    EXPECT_EQ(test::TempDir::read(dir / ".qelm-launcher.json"), before);
    for (const auto& m : index()) EXPECT_TRUE(fs::is_regular_file(dir / m.file_name)) << m.file_name;
    EXPECT_EQ(index().size(), 2u);
    EXPECT_EQ(changed_events(), 0u);
    // Neither was put in place, and their part files are gone.
    EXPECT_EQ(folder(), (std::vector<std::string>{".qelm-launcher.json", ".qelm-launcher.lock", "alpha-0.9.qelmm",
                                                  "keep.qelmm", "zed-1.0.qelmm"}));
}

TEST_F(Planner, APlanWhoseThirdPackageFailsPutsNoneOfItsPackagesInPlace) {
    installed(R"({"id":"keep","name":"Keep","version":"1.0","file_name":"keep.qelmm"})");
    const auto before = test::TempDir::read(dir / ".qelm-launcher.json");
    // Each case spoils only the package that is fetched last, after the other two have already
    // been downloaded.
    const std::tuple<const char*, std::function<void(Value&)>, Kind> cases[] = {
        {"a wrong digest", [](Value& v) { v["sha256"] = crypto::sha256_hex("other"); }, Kind::integrity},
        {"refused by the server",
         [&](Value& v) {
             service.reply("GET", "/files/refused", 500, "");
             v["file_url"] = service.base() + "/files/refused";
         },
         Kind::network},
        {"another package", [](Value& v) { v["metadata"]["id"] = "someone-else"; }, Kind::integrity},
    };
    // A fresh number each round keeps the slugs apart from earlier rounds' catalogue entries.
    int round = 0;
    for (const auto& [what, spoil, kind] : cases) {
        SCOPED_TRACE(what);
        const std::string n = std::to_string(round++);
        // "app{n}" needs "lib{n}a" and "lib{n}b": three packages, the last fetched third.
        publish("app" + n, "1.0", obj(fmt::format(R"({{"lib{}a":"*","lib{}b":"*"}})", n, n)));
        publish("lib" + n + "a", "1.0");
        // Sorted ids are app{n}, lib{n}a, lib{n}b, so "b" is the third download.
        publish("lib" + n + "b", "1.0", {}, {}, spoil);
        serve();
        service.clear_log();
        auto r = install("app" + n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
        // All three downloads are attempted; the failure comes only after the last one.
        EXPECT_EQ(targets().size(), 6u);  // three lookups, then three downloads
        EXPECT_EQ(folder(), (std::vector<std::string>{".qelm-launcher.json", ".qelm-launcher.lock", "keep.qelmm"}));
        EXPECT_EQ(test::TempDir::read(dir / ".qelm-launcher.json"), before);
    }
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(Planner, APlanWhoseRenameOrIndexWriteFailsLeavesTheFolderAsItWas) {
    installed(R"({"id":"keep","name":"Keep","version":"1.0","file_name":"keep.qelmm","source":"local"})");
    // Replaced by the plans below: one under another name, one under its own.
    installed(
        R"({"id":"liba","slug":"liba","name":"liba","version":"0.9","file_name":"liba-0.9.qelmm","dependency":true,"source":"catalog"})");
    // libb's record names the file "libb-1.0.qelmm", the same name the new libb uses, so the plan
    // overwrites an existing file.
    installed(
        R"({"id":"libb","slug":"libb","name":"libb","version":"0.9","file_name":"libb-1.0.qelmm","dependency":true,"source":"catalog"})");
    publish("app", "1.0", obj(R"({"liba":">=1","libb":">=1"})"));
    publish("liba", "1.0");
    publish("libb", "1.0");
    const auto before = snapshot();
    const std::vector<std::string> ids_before = {"keep", "liba", "libb"};
    // The plan puts app, liba and libb in place in that order, then writes the index.
    const std::tuple<const char*, std::size_t> cases[] = {
        {"the second rename", 1},
        {"the third rename", 2},
        {"the index write, once a file of the same name was replaced", 3},
    };
    for (const auto& [what, failing] : cases) {
        SCOPED_TRACE(what);
        std::vector<std::size_t> seen;
        // The hook sees steps 0 to 3: renames of app, liba and libb, then the index write. The
        // init-capture copies this case's step into the hook, which fails that step with ENOSPC.
        test_seam::plan_step = [&, failing = failing](std::size_t step) -> Status {
            seen.push_back(step);
            if (step == failing) return fail(AppError::from_errno(ENOSPC, (dir / "app-1.0.qelmm").native()));
            return {};
        };
        auto r = install("app");
        // Cleared before any ASSERT can return, so the hook never reaches a later install.
        test_seam::plan_step = nullptr;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::from_errno(ENOSPC, (dir / "app-1.0.qelmm").native()));
        EXPECT_EQ(seen.back(), failing);
        // Digests match the snapshot, so even the overwritten "libb-1.0.qelmm" holds its old
        // content again.
        EXPECT_EQ(snapshot(), before);

        auto listed = list_installed(st->profiles, "p", LockWait::never);
        ASSERT_TRUE(listed) << listed.error().debug();
        std::vector<std::string> ids;
        for (const auto& m : *listed) {
            ids.push_back(m.id);
            // The restored records keep their sources, "local" for keep and "catalog" for the
            // rest.
            EXPECT_EQ(m.source, m.id == "keep" ? "local" : "catalog") << m.id;
        }
        EXPECT_EQ(ids, ids_before);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(changed_events(), 0u);

    // Without a failure the same plan goes in whole, and the files it replaced go.
    ASSERT_TRUE(install("app"));
    auto after = snapshot();
    // liba's old file under its own name is removed; libb's shared name now holds the new package.
    EXPECT_FALSE(after.contains("liba-0.9.qelmm"));
    EXPECT_EQ(after.at("libb-1.0.qelmm"), crypto::sha256_hex(files.at("libb-1.0.qelmm")));
    EXPECT_EQ(index().size(), 4u);
    // No ".kept", ".part" or plan file outlives a successful plan.
    for (const auto& [name, content] : after) EXPECT_FALSE(name.ends_with(".kept") || name.ends_with(".part")) << name;
    EXPECT_FALSE(after.contains(std::string(plan_file_name)));
}

// Each round releases an import, an install and a removal on profile "p" at the same moment. The
// index must end up holding exactly the imported and installed ids of every round so far.
TEST_F(Planner, AnImportAnInstallAndARemovalAtOnceLoseNoRecord) {
    std::set<std::string> want;
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        publish("zed" + n, "1.0");
        installed(fmt::format(R"({{"id":"gone{}","name":"Gone","version":"1","file_name":"gone{}.qelmm"}})", n, n));
        // The dropped package lives outside the mods folder and is overwritten each round with a
        // new id.
        auto drop = certs.write("imp.qelmm", test::mod_package("imp" + n, "1.0"));
        // Each thread arrives and waits, so none of them starts its operation before all three are
        // ready.
        std::latch go(3);
        std::thread importing([&] {
            go.arrive_and_wait();
            auto r = import_package(*app.handle, st->profiles, "p", drop);
            EXPECT_TRUE(r) << r.error().debug();
        });
        std::thread installing([&] {
            go.arrive_and_wait();
            auto r = install("zed" + n);
            EXPECT_TRUE(r) << r.error().debug();
        });
        std::thread removing([&] {
            go.arrive_and_wait();
            auto r = remove_mod(*app.handle, st->profiles, "p", "gone" + n, false);
            EXPECT_TRUE(r) << r.error().debug();
        });
        importing.join();
        installing.join();
        removing.join();
        // "gone{n}" is never added to `want`, because it is removed in the same round.
        want.insert({"imp" + n, "zed" + n});

        std::set<std::string> ids, named;
        for (const auto& m : index()) {
            ids.insert(m.id);
            named.insert(m.file_name);
            EXPECT_TRUE(fs::is_regular_file(dir / m.file_name)) << m.file_name;
        }
        EXPECT_EQ(ids, want);
        // Every package file in the folder must be named by some record; nothing is left
        // unindexed.
        for (const auto& f : folder())
            if (f.ends_with(".qelmm")) {
                EXPECT_TRUE(named.contains(f)) << f;
            }
    }
}

}  // namespace
}  // namespace qelm::mods
