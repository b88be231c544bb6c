// Importing local packages and removing mods, with real files in a temporary profile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/recording_handle.hpp"
#include "workflows/mods/manage.hpp"
#include "platform/files.hpp"
#include "platform/crypto.hpp"
#include "support/eventually.hpp"
#include "support/profile_fixtures.hpp"
#include "unit/commands/service_fixture.hpp"

namespace qelm::mods {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test::expect_error;
using Kind = AppError::Kind;
using test::TempDir;

void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

struct Mods : test::StoreFixture {
    fs::path dir = store.paths.instances_dir / "p" / "mods";
    app::RecordingHandle handle;

    Mods() { home.write("app/profiles/p.json", R"({"id":"p"})"); }

    fs::path drop(std::string_view name, std::string_view bytes) const {
        return home.write(fmt::format("drop/{}", name), bytes);
    }
    Result<InstalledMod> import(const fs::path& path) { return import_package(handle, store, "p", path); }
    Result<std::vector<std::string>> remove(std::string_view id, bool force = false) {
        return remove_mod(handle, store, "p", id, force);
    }
    // The removal must fail, with this kind and message.
    void refused(std::string_view id, Kind kind, std::string_view message) {
        auto r = remove(id);
        ASSERT_FALSE(r) << id;
        expect_error(r.error(), kind, message);
    }
    // Index records (each with a file) given as JSON objects.
    void index_of(std::string_view records) {
        Value list = json::parse(records).value();
        fs::create_directories(dir);
        for (auto& r : list) {
            const fs::path file = dir / r["file_name"].get<std::string>();
            std::ofstream(file) << "x";
            r["stat"] = test::stat_as_read(file);
        }
        Value doc = Value::object();
        doc["mods"] = list;
        std::ofstream(dir / ".qelm-launcher.json") << json::write(doc);
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& m : load_index(dir)) out.push_back(m.id);
        return out;
    }
    std::size_t changed() const {
        std::size_t n = 0;
        for (const auto& e : handle.events()) n += e.name == "mods://changed" && e.payload == "p";
        return n;
    }
};

TEST(ModImport, NamesAndRefusals) {
    Mods fx;
    const std::tuple<const char*, const char*> named[] = {{"1.0 beta", "my-mod-1.0_beta.qelmm"},
                                                          {"2.0/rc", "my-mod-2.0_rc.qelmm"}};
    for (const auto& [version, file] : named) {
        SCOPED_TRACE(version);
        std::string pkg = test::mod_package("my-mod", version, "My Mod");
        auto r = fx.import(fx.drop("any-name.qelmm", pkg));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->file_name, file);
        EXPECT_EQ(
            json::write(json::to_value(*r)),
            fmt::format(R"({{"id":"my-mod","slug":null,"name":"My Mod","version":"{}","file_name":"{}","sha256":"{}",)"
                        R"("depends":{{}},"provides":[],"dependency":false,"source":"local","installed_at":{}}})",
                        version, file, crypto::sha256_hex(pkg), r->installed_at));
        EXPECT_EQ(TempDir::read(fx.dir / file), pkg);
    }
    // The second import replaced the first: one record, one file.
    EXPECT_EQ(fx.ids(), std::vector<std::string>{"my-mod"});
    EXPECT_FALSE(fs::exists(fx.dir / "my-mod-1.0_beta.qelmm"));
    EXPECT_EQ(fx.changed(), 2u);

    const fs::path none = fx.home / "drop/none.qelmm";
    const std::tuple<fs::path, Kind, std::string> refused[] = {
        {fx.drop("x.qelmm", test::mod_package("my-mod", "1.0:rc")), Kind::integrity,
         "unsafe package file name `my-mod-1.0:rc.qelmm`"},
        {fx.drop("mod.QELMM", "x"), Kind::invalid, "Only .qelmm mod packages can be added."},
        {fx.drop("mod.zip", "x"), Kind::invalid, "Only .qelmm mod packages can be added."},
        {fx.drop("qelmm", "x"), Kind::invalid, "Only .qelmm mod packages can be added."},
        {none, Kind::io, none.native() + ": No such file or directory"},
        {fx.drop("text.qelmm", "hello"), Kind::invalid, ""},
    };
    for (const auto& [path, kind, message] : refused) {
        SCOPED_TRACE(path.string());
        auto r = fx.import(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
        if (!message.empty()) {
            EXPECT_EQ(r.error().text(), message);
        }
    }
    // A valid package for a missing profile changes no folder.
    auto ghost = import_package(fx.handle, fx.store, "ghost", fx.drop("g.qelmm", test::mod_package("g-mod", "1")));
    expect_error(ghost, Kind::not_found, "That profile no longer exists");
    EXPECT_EQ(fx.changed(), 2u);
}

TEST(ModImport, OnlyRegularFilesUpToTheLimit) {
    Mods fx;
    auto sparse = [&](const char* name, std::uint64_t size) {
        fs::path p = fx.home / "drop" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p).close();
        fs::resize_file(p, size);
        return p;
    };
    auto big = fx.import(sparse("big.qelmm", 536870913));
    expect_error(big, Kind::invalid, "mod package is too large");
    // Exactly the limit passes the size test and is read (a zero-filled file is no package).
    auto edge = fx.import(sparse("edge.qelmm", 536870912));
    ASSERT_FALSE(edge);
    EXPECT_TRUE(edge.error().display().starts_with("not a valid package")) << edge.error().debug();

    // A link to a device and a named pipe are refused at once, never read.
    fs::create_directories(fx.home / "drop");
    fs::create_symlink("/dev/zero", fx.home / "drop/zero.qelmm");
    ASSERT_EQ(::mkfifo((fx.home / "drop/pipe.qelmm").c_str(), 0600), 0);
    for (const char* name : {"zero.qelmm", "pipe.qelmm"}) {
        SCOPED_TRACE(name);
        auto r = fx.import(fx.home / "drop" / name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::io);
    }

    // The folder's listing names an oversized package with its reason, and leaves it be.
    fs::create_directories(fx.dir);
    fs::rename(fx.home / "drop/big.qelmm", fx.dir / "big.qelmm");
    auto listed = list_installed(fx.store, "p");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).file_name, "big.qelmm");
    EXPECT_EQ(listed->at(0).unreadable, "mod package is too large");
    EXPECT_TRUE(fs::exists(fx.dir / "big.qelmm"));
}

TEST(ModImport, ReplacesAnyRecordOfItsIdButNeverDeletesOutsideTheFolder) {
    Mods fx;
    fx.index_of(
        R"([{"id":"my-mod","slug":"my-mod","name":"Mine","version":"0.9","file_name":"my-mod-0.9.qelmm","dependency":true,"source":"catalog"},
                    {"id":"other","name":"Other","version":"1","file_name":"other.qelmm"}])");
    auto r = fx.import(fx.drop("my.qelmm", test::mod_package("my-mod", "1.0")));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(r->slug);
    EXPECT_FALSE(r->dependency);
    EXPECT_EQ(r->source, "local");
    EXPECT_FALSE(fs::exists(fx.dir / "my-mod-0.9.qelmm"));
    EXPECT_EQ(fx.ids(), (std::vector<std::string>{"other", "my-mod"}));

    // An index record naming a path outside the folder is dropped, its "file" left alone.
    std::ofstream(fx.dir.parent_path() / "x") << "keep me";
    Value doc = json::parse(TempDir::read(fx.dir / ".qelm-launcher.json")).value();
    doc["mods"][1]["file_name"] = "../x";
    std::ofstream(fx.dir / ".qelm-launcher.json", std::ios::trunc) << json::write(doc);
    ASSERT_TRUE(fx.import(fx.drop("again.qelmm", test::mod_package("my-mod", "1.1"))));
    EXPECT_EQ(TempDir::read(fx.dir.parent_path() / "x"), "keep me");
}

TEST(ModImport, AMetadataDocumentOverOneMebibyteIsNoPackage) {
    Mods fx;
    // 480 MiB would pack into about half a megabyte; 2 MiB shows the same refusal.
    const std::string name(2u << 20, 'n');
    std::string pkg = pack_package({{"qelm.mod.json", test::mod_metadata("big-name", "1.0", name)}}).value();
    ASSERT_LT(pkg.size(), 64u << 10);
    auto r = fx.import(fx.drop("big.qelmm", pkg));
    expect_error(r, Kind::invalid, "not a valid package: entry too large");
    EXPECT_FALSE(fs::exists(fx.dir)) << "nothing is written for a refused package";

    // Copied into the folder by hand it stays out of the index, like any invalid package: only
    // remembered as no package.
    fs::create_directories(fx.dir);
    fs::copy_file(fx.home / "drop/big.qelmm", fx.dir / "big.qelmm");
    test::let_settle(fx.dir / "big.qelmm");
    auto listed = list_installed(fx.store, "p");
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(load_index(fx.dir).empty());
    ASSERT_EQ(load_stored_index(fx.dir).not_packages.size(), 1u);
    EXPECT_EQ(load_stored_index(fx.dir).not_packages[0].file_name, "big.qelmm");

    // Just under the cap still reads.
    const std::string fits((1u << 20) - 100, 'n');
    pkg = pack_package({{"qelm.mod.json", test::mod_metadata("big-name", "1.0", fits)}}).value();
    EXPECT_TRUE(fx.import(fx.drop("fits.qelmm", pkg)));
}

TEST(ModIndex, AnIndexOverTheDocumentCapReadsAsDamagedAndIsRebuilt) {
    Mods fx;
    fx.index_of(
        R"([{"id":"my-mod","slug":"my-mod","name":"Mine","version":"1.0","file_name":"my-mod-1.0.qelmm","source":"catalog"}])");
    put(fx.dir / "my-mod-1.0.qelmm", test::mod_package("my-mod", "1.0"));
    // A valid document, padded past the cap.
    std::string doc = TempDir::read(fx.dir / ".qelm-launcher.json");
    doc.insert(1, R"("pad":")" + std::string(64u << 20, ' ') + R"(",)");
    put(fx.dir / ".qelm-launcher.json", doc);
    EXPECT_TRUE(load_index(fx.dir).empty());

    auto listed = list_installed(fx.store, "p");
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().source, "local") << "rebuilt from the folder";
    EXPECT_FALSE(listed->front().slug);
    EXPECT_LT(fs::file_size(fx.dir / ".qelm-launcher.json"), 4096u);
}

TEST(ModImport, NothingPlantedInTheModsFolderIsWrittenThrough) {
    // Each planted name points outside the folder; the import must leave the target alone.
    enum class Plant { link, fifo };
    const std::tuple<const char*, Plant> planted[] = {
        {"my-mod-1.0.qelmm", Plant::link},        {"my-mod-1.0.qelmm.part", Plant::link},
        {"my-mod-1.0.qelmm.part", Plant::fifo},   {".qelm-launcher.json", Plant::link},
        {".qelm-launcher.json.tmp", Plant::link}, {".qelm-launcher.lock", Plant::link},
        {".qelm-launcher.lock", Plant::fifo},
    };
    const std::string pkg = test::mod_package("my-mod", "1.0");
    for (const auto& [name, kind] : planted) {
        SCOPED_TRACE(fmt::format("{} as a {}", name, kind == Plant::link ? "link" : "pipe"));
        Mods fx;
        fs::create_directories(fx.dir);
        const fs::path victim = fx.home.write("outside/victim", "keep me");
        if (kind == Plant::link) fs::create_symlink(victim, fx.dir / name);
        else ASSERT_EQ(::mkfifo((fx.dir / name).c_str(), 0600), 0);

        auto r = fx.import(fx.drop("m.qelmm", pkg));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(TempDir::read(victim), "keep me");
        EXPECT_EQ(TempDir::read(fx.dir / "my-mod-1.0.qelmm"), pkg);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fx.dir / ".qelm-launcher.json")));
        EXPECT_EQ(fx.ids(), std::vector<std::string>{"my-mod"});
    }
}

// Whether a process waits for the advisory lock of the file with this inode.
// How many descriptors of this process are open on the file: the lock asks for the folder's
// file lock again and again while it waits, holding its lock file open.
std::size_t open_on(const struct stat& file) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == file.st_ino && st.st_dev == file.st_dev) ++n;
    }
    return n;
}

TEST(ModImport, ACopyThatIsNotThePackageVerifiedIsRefused) {
    Mods fx;
    fs::create_directories(fx.dir);
    const fs::path lock = fx.dir / ".qelm-launcher.lock";
    put(lock, "");
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    const fs::path dropped = fx.drop("m.qelmm", test::mod_package("my-mod", "1.0"));

    // Another process holds the folder: the import verifies the package, then waits to copy it.
    files::UniqueFd other{::open(lock.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    std::optional<Result<InstalledMod>> r;
    std::thread importing([&] { r = fx.import(dropped); });
    const bool waited = test::eventually([&] { return open_on(st) == 2; });
    // Meanwhile the file changes in place into another valid package.
    put(dropped, test::mod_package("my-mod", "1.0", "Changed"));
    other.reset();
    importing.join();
    ASSERT_TRUE(waited) << "the import never waited for the folder";

    ASSERT_TRUE(r && !*r);
    expect_error(r->error(), Kind::integrity, "Integrity check failed: the package changed while it was being added");
    for (const auto& e : fs::directory_iterator(fx.dir))
        EXPECT_EQ(e.path().filename(), ".qelm-launcher.lock") << "left behind: " << e.path();
    EXPECT_TRUE(fx.handle.events().empty());
}

TEST(ModImport, ALinkThePlayerDropsIsFollowedButAModsFolderLinkIsNot) {
    Mods fx;
    const std::string pkg = test::mod_package("my-mod", "1.0");
    const fs::path real = fx.drop("real.qelmm", pkg);
    fs::create_symlink(real, fx.home / "drop/link.qelmm");
    auto r = fx.import(fx.home / "drop/link.qelmm");
    ASSERT_TRUE(r) << r.error().debug();

    // Inside the folder a record whose file became a link is dropped, and the link is not
    // read as an untracked package; nothing is deleted.
    fs::remove(fx.dir / r->file_name);
    fs::create_symlink(real, fx.dir / r->file_name);
    auto listed = list_installed(fx.store, "p");
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::is_symlink(fx.dir / r->file_name));
}

// a (on request) -> b -> c; shared s; x, y orphans; p provides "api", used by u.
constexpr const char* removal_index = R"([
  {"id":"a","name":"A","version":"1","file_name":"a.qelmm","depends":{"b":"*","s":"*"}},
  {"id":"b","name":"B","version":"1","file_name":"b.qelmm","depends":{"c":"*"},"dependency":true},
  {"id":"c","name":"C","version":"1","file_name":"c.qelmm","dependency":true},
  {"id":"d","name":"D","version":"1","file_name":"d.qelmm","depends":{"s":"*"}},
  {"id":"s","name":"S","version":"1","file_name":"s.qelmm","dependency":true},
  {"id":"p","name":"P","version":"1","file_name":"p.qelmm","provides":["api"]},
  {"id":"u","name":"U","version":"1","file_name":"u.qelmm","depends":{"api":">=1"}}
])";

TEST(ModRemoval, CascadesLastFoundFirstAndKeepsWhatOthersNeed) {
    Mods fx;
    fx.index_of(removal_index);
    auto r = fx.remove("a");
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, (std::vector<std::string>{"A", "B", "C"}));
    for (const char* f : {"a.qelmm", "b.qelmm", "c.qelmm"}) EXPECT_FALSE(fs::exists(fx.dir / f)) << f;
    EXPECT_TRUE(fs::exists(fx.dir / "s.qelmm"));  // d still needs it
    EXPECT_EQ(fx.ids(), (std::vector<std::string>{"d", "p", "s", "u"}));

    // Through `provides`, and by every dependent in list order.
    fx.refused("p", Kind::conflict, "P is required by U");
    fx.index_of(R"([{"id":"t","name":"T","version":"1","file_name":"t.qelmm"},
                    {"id":"y","name":"Y","version":"1","file_name":"y.qelmm","dependency":true},
                    {"id":"x","name":"X","version":"1","file_name":"x.qelmm","dependency":true},
                    {"id":"m","name":"M1","version":"1","file_name":"m1.qelmm","depends":{"t":"*"}},
                    {"id":"n","name":"M2","version":"1","file_name":"m2.qelmm","depends":{"t":"*"}},
                    {"id":"t","name":"T twin","version":"2","file_name":"t2.qelmm","depends":{"t":"*"}}])");
    fx.refused("t", Kind::conflict, "T is required by M1, M2");
    EXPECT_EQ(fx.ids().size(), 6u);
    fx.refused("T", Kind::not_found, "That mod is not installed");
    const std::size_t events = fx.changed();

    // Forced: the dependents stay; every file of the id goes, then the two orphans, the later one
    // in the list first.
    auto forced = fx.remove("t", true);
    ASSERT_TRUE(forced) << forced.error().debug();
    EXPECT_EQ(*forced, (std::vector<std::string>{"T", "T twin", "Y", "X"}));
    EXPECT_EQ(fx.ids(), (std::vector<std::string>{"m", "n"}));
    for (const char* f : {"t.qelmm", "t2.qelmm"}) EXPECT_FALSE(fs::exists(fx.dir / f)) << f;
    EXPECT_EQ(fx.changed(), events + 1);
}

}  // namespace
}  // namespace qelm::mods
