#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <chrono>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/zip.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"
#include "support/failure.hpp"
#include "support/profile_fixtures.hpp"
#include "workflows/views/profile_view.hpp"

namespace qelm::mods {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;
using test::TempDir;

struct ModsFixture : StoreFixture {
    fs::path mods;
    ModsFixture() {
        home.write("app/profiles/p.json", R"({"id": "p"})");
        mods = store.paths.instances_dir / "p" / "mods";
    }
    fs::path add(std::string_view file, std::string_view content) const {
        return home.write((fs::path("app/instances/p/mods") / file).string(), content);
    }
    fs::path index() const { return mods / std::string(index_file_name); }
    Result<std::vector<InstalledMod>> list() const { return list_installed(store, "p"); }
    // Writes the index as a mod command does, under the folder's lock.
    Status save(const std::vector<InstalledMod>& records) const {
        auto held = TRY(lock_mods_dir(mods));
        return save_index(held, {records});
    }
};

std::vector<std::string> names(const std::vector<InstalledMod>& mods) {
    std::vector<std::string> out;
    for (const auto& m : mods) out.push_back(m.name);
    return out;
}

// A listing makes nothing: no mods folder holds no mods, and a change makes the folder.
TEST(ModIndex, AProfileWithoutAModsFolderListsNoneAndGetsNoFolder) {
    ModsFixture fx;
    auto r = fx.list();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(fx.mods.parent_path()));
    ASSERT_EQ(mods_dir(fx.store, "p").value(), fx.mods);
    EXPECT_TRUE(fs::is_directory(fx.mods));
    EXPECT_TRUE(fx.list().value().empty());
    EXPECT_FALSE(fs::exists(fx.index()));
    EXPECT_EQ(test::error_of(list_installed(fx.store, "ghost")), AppError::not_found("That profile no longer exists"));
}

TEST(ModIndex, HandCopiedPackageIsIndexedOnceAsLocal) {
    ModsFixture fx;
    std::string pkg = test::mod_package("cool-mod", "1.2", "Cool Mod");
    // Settled first: a package read within the tick it last changed in is read again next time.
    test::let_settle(fx.add("cool-mod-1.2.qelmm", pkg));
    auto r = fx.list();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    const InstalledMod& m = (*r)[0];
    EXPECT_EQ(m.id, "cool-mod");
    EXPECT_FALSE(m.slug);
    EXPECT_EQ(m.name, "Cool Mod");
    EXPECT_EQ(m.version, "1.2");
    EXPECT_EQ(m.file_name, "cool-mod-1.2.qelmm");
    EXPECT_EQ(m.sha256, crypto::sha256_hex(pkg));
    EXPECT_FALSE(m.dependency);
    EXPECT_EQ(m.source, "local");
    EXPECT_GT(m.installed_at, 0u);
    ASSERT_TRUE(fs::exists(fx.index()));

    // A second call finds everything tracked and does not write.
    auto old = fs::file_time_type(std::chrono::seconds(1000));
    fs::last_write_time(fx.index(), old);
    auto again = fx.list();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(fs::last_write_time(fx.index()), old);
}

TEST(ModIndex, APackageOverTheLimitIsListedWithItsReasonAndNeverStored) {
    ModsFixture fx;
    ASSERT_TRUE(fx.list());
    fx.add("fine.qelmm", test::mod_package("fine", "1.0"));
    // Sparse files: the sizes are what count, not their zeros.
    struct Case {
        const char* file;
        std::uint64_t size;
        bool listed;
    };
    const Case cases[] = {{"huge.qelmm", 536870913, true}, {"at-limit.qelmm", 536870912, false}};
    for (const auto& c : cases) {
        fs::resize_file(fx.add(c.file, ""), c.size);
    }
    auto r = fx.list();
    ASSERT_TRUE(r) << r.error().debug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto it = std::find_if(r->begin(), r->end(), [&](const InstalledMod& m) { return m.file_name == c.file; });
        ASSERT_EQ(it != r->end(), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(it->id, c.file);
        EXPECT_EQ(it->name, c.file);
        EXPECT_EQ(it->source, "local");
        EXPECT_EQ(it->unreadable, "mod package is too large");
        json::Value listed = listing_value(*r).at(static_cast<std::size_t>(it - r->begin()));
        EXPECT_EQ(listed["unreadable"], "mod package is too large");
        EXPECT_EQ(listed["file_name"], c.file);
    }
    EXPECT_EQ(r->size(), 2u);
    EXPECT_FALSE(listing_value(*r).at(0).contains("unreadable"));  // "fine" sorts first

    // The index holds the readable package only, and a save of the listing keeps it so.
    auto stored = [&] { return json::parse(TempDir::read(fx.index())).value()["mods"]; };
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["id"], "fine");
    ASSERT_TRUE(fx.save(*r));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_FALSE(stored()[0].contains("unreadable"));
    EXPECT_TRUE(fs::exists(fx.mods / "huge.qelmm"));  // never removed for it
}

TEST(ModIndex, TheLockRemovesPartFilesWhoseWriterIsGone) {
    ModsFixture fx;
    fs::create_directories(fx.mods);
    auto held = lock_mods_dir(fx.mods).value();
    auto live = PartFile::create(held, "live.qelmm");
    ASSERT_TRUE(live) << live.error().debug();
    ASSERT_TRUE(files::write_all(live->fd(), "half", live->path()));
    held.unlock();
    fx.add("gone.qelmm.1a2b3c4d5e6f.part", "left by a killed run");
    fs::create_directories(fx.mods / "a-folder.qelmm.0a0b0c0d0e0f.part");
    fx.add("notes.part", "not ours");
    fs::create_symlink(fx.mods / "notes.part", fx.mods / "link.qelmm.abcdef012345.part");
    // Named alike by a player or a browser still downloading, never by the launcher.
    const std::set<std::string> players = {
        "cool-1.0.qelmm.part",
        "cool-1.0.qelmm.1A2B3C4D5E6F.part",  // the launcher writes lower-case digits only
        "cool-1.0.qelmm.1a2b3c4d5e6.part",  // one digit short
        "cool-1.0.qelmm.1a2b3c4d5e6f0.part",  // one too many
        "cool-1.0.qelmm1a2b3c4d5e6f.part",  // no "." before the digits
        "cool-1.0.qelmm.1a2b3c4d5e6f.part.crdownload",
        "cool 1.0.qelmm.1a2b3c4d5e6f.part",  // no name the launcher gives a package
        ".qelmm.1a2b3c4d5e6f.part",
        "notes.1a2b3c4d5e6f.part",
    };
    for (const auto& name : players) fx.add(name, "the player's");

    ASSERT_TRUE(fx.list());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(fx.mods)) left.insert(e.path().filename().string());
    std::set<std::string> expected = {std::string(lock_file_name), live->path().filename().string(),
                                      "a-folder.qelmm.0a0b0c0d0e0f.part", "notes.part"};
    expected.insert(players.begin(), players.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(PartFile::create(lock_mods_dir(fx.mods).value(), "no name.qelmm").error().kind(),
              AppError::Kind::integrity);

    // Put in place, it is the package; dropped, it is gone.
    {
        auto again = lock_mods_dir(fx.mods).value();
        ASSERT_TRUE(put_in_place(again, std::span(&*live, 1), {load_index(fx.mods)}, {}));
        auto dropped = PartFile::create(again, "dropped.qelmm");
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(TempDir::read(fx.mods / "live.qelmm"), "half");
    for (const auto& e : fs::directory_iterator(fx.mods))
        EXPECT_FALSE(e.path().filename().string().starts_with("dropped")) << e.path();
}

TEST(ModIndex, AnOlderLaunchersJournalIsFinishedOnlyWhenTheIndexNamesItsPackagesAndUndoneOtherwise) {
    // An older launcher's journal names the index as it was before the plan, not the one the
    // plan writes. Its plan puts alpha 1.0 in place of alpha 0.9.
    const std::string old_package = test::mod_package("alpha", "0.9");
    const std::string new_package = test::mod_package("alpha", "1.0");
    const std::string part = "alpha-1.0.qelmm.0a1b2c3d4e5f.part";
    const std::string other_package = test::mod_package("alpha", "1.0", "Not the one recorded");
    const std::tuple<const char*, bool, bool, const std::string*> cases[] = {
        // what, renamed, index written by the plan, what lies under the plan's name
        {"killed before its rename, the index saved again by another hand", false, false, &new_package},
        {"killed after its rename, the index saved again by another hand", true, false, &new_package},
        {"killed once its index was written", true, true, &new_package},
        {"killed once its index was written, its package since replaced by another", true, true, &other_package},
    };
    for (const auto& [what, renamed, written, at_name] : cases) {
        SCOPED_TRACE(what);
        ModsFixture fx;
        fx.add("alpha-0.9.qelmm", old_package);
        ASSERT_TRUE(fx.list());
        const std::string before = TempDir::read(fx.index());
        fx.add(renamed ? "alpha-1.0.qelmm" : part, *at_name);
        fx.add(std::string(plan_file_name),
               fmt::format(R"({{"steps":[{{"part":"{}","name":"alpha-1.0.qelmm"}}],"index_before":"{}",)"
                           R"("replaced":["alpha-0.9.qelmm"]}})",
                           part, crypto::sha256_hex(before)));
        if (written) {
            auto meta = read_package(test::file_of(new_package)).value();
            std::ofstream(fx.index(), std::ios::trunc)
                << index_text({{make_installed_mod(meta, "alpha", "alpha-1.0.qelmm", crypto::sha256_hex(new_package),
                                                   false, "catalog")}})
                       .value();
        } else {
            std::ofstream(fx.index(), std::ios::trunc) << json::write(json::parse(before).value());
        }
        const std::string index = TempDir::read(fx.index());

        ASSERT_TRUE(lock_mods_dir(fx.mods));
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(fx.mods)) left.insert(e.path().filename().string());
        // Finished only where the index names the very package the plan put there.
        const bool finished = written && at_name == &new_package;
        const std::string kept = finished ? "alpha-1.0.qelmm" : "alpha-0.9.qelmm";
        EXPECT_EQ(left, (std::set<std::string>{std::string(index_file_name), std::string(lock_file_name), kept}));
        EXPECT_EQ(TempDir::read(fx.mods / kept), finished ? new_package : old_package);
        EXPECT_EQ(TempDir::read(fx.index()), index);  // never written over
    }
}

TEST(ModIndex, HandCopiedPackageKeepsWhateverNameItWasGiven) {
    // A file the player named himself is still one name in the folder: listed and kept.
    ModsFixture fx;
    for (const char* file : {"Cool Mod (1).qelmm", "mod-é.qelmm", "a\\b.qelmm"})
        test::let_settle(fx.add(file, test::mod_package("cool-mod", "1.2", file)));
    auto r = fx.list();
    ASSERT_TRUE(r) << r.error().debug();
    std::vector<std::string> files;
    for (const auto& m : *r) files.push_back(m.file_name);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Cool Mod (1).qelmm", "a\\b.qelmm", "mod-é.qelmm"}));

    auto old = fs::file_time_type(std::chrono::seconds(1000));
    fs::last_write_time(fx.index(), old);
    EXPECT_EQ(fx.list()->size(), 3u);
    EXPECT_EQ(fs::last_write_time(fx.index()), old);
}

TEST(ModIndex, IndexFileFormat) {
    ModsFixture fx;
    fs::create_directories(fx.mods);
    InstalledMod m;
    m.id = "a";
    m.name = "A";
    m.version = "1";
    m.file_name = "a-1.qelmm";
    m.sha256 = std::string(64, 'f');
    m.depends = {{"z", json::Value(">=1")}, {"b", nullptr}};
    m.source = "catalog";
    m.installed_at = 12;
    ASSERT_TRUE(fx.save({m}));
    EXPECT_EQ(TempDir::read(fx.index()),
              "{\n"
              "  \"mods\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"slug\": null,\n"
              "      \"name\": \"A\",\n"
              "      \"version\": \"1\",\n"
              "      \"file_name\": \"a-1.qelmm\",\n"
              "      \"sha256\": \"" +
                  std::string(64, 'f') +
                  "\",\n"
                  "      \"depends\": {\n"
                  "        \"b\": null,\n"
                  "        \"z\": \">=1\"\n"
                  "      },\n"
                  "      \"provides\": [],\n"
                  "      \"dependency\": false,\n"
                  "      \"source\": \"catalog\",\n"
                  "      \"installed_at\": 12\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    auto back = load_index(fx.mods);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(json::to_value(back[0]), json::to_value(m));
    ASSERT_TRUE(fx.save({}));
    EXPECT_EQ(TempDir::read(fx.index()), "{\n  \"mods\": []\n}");

    // Reading is tolerant of missing optional keys and strict about everything else.
    fx.add(".qelm-launcher.json", R"({"mods": [{"id": "a", "name": "A", "version": "1", "file_name": "f"}], "x": 1})");
    auto minimal = load_index(fx.mods);
    ASSERT_EQ(minimal.size(), 1u);
    EXPECT_EQ(minimal[0].sha256, "");
    EXPECT_EQ(minimal[0].installed_at, 0u);
    using namespace std::string_view_literals;
    for (std::string_view broken :
         {R"({"mods": [{"id": "a", "name": "A", "version": "1"}]})"sv,
          R"({"mods": [{"id": "a", "name": "A", "version": "1", "file_name": "f", "depends": null}]})"sv,
          R"({"mods": [], "mods": []})"sv, "[]"sv, "{"sv,
          "{\"mods\": [{\"id\": \"a\", \"name\": \"A\", \"version\": \"1\", \"file_name\": \"f\"}]}\0x"sv}) {
        fx.add(".qelm-launcher.json", broken);
        EXPECT_TRUE(load_index(fx.mods).empty()) << testing::PrintToString(std::string(broken));
    }
}

TEST(ModIndex, ReconciliationDropsGoneFilesAndSkipsWhatIsNotAPackage) {
    ModsFixture fx;
    fx.add("keep.qelmm", test::mod_package("keep", "1"));
    fx.add("gone.qelmm", test::mod_package("gone", "1"));
    ASSERT_EQ(fx.list()->size(), 2u);
    fs::remove(fx.mods / "gone.qelmm");
    test::let_settle(fx.add("broken.qelmm", "not a zip"));
    for (const char* other : {"x.QELMM", ".qelmm", "x.qelmm.part", ".qelm-launcher.json.tmp"})
        fx.add(other, test::mod_package("other", "1"));
    fs::create_directories(fx.mods / "dir.qelmm");

    auto r = fx.list();
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), std::vector<std::string>{"keep"});
    EXPECT_EQ(load_index(fx.mods).size(), 1u);
    EXPECT_TRUE(fs::exists(fx.mods / "broken.qelmm"));  // left where it is

    // Once remembered as no package, an invalid package causes no write.
    auto old = fs::file_time_type(std::chrono::seconds(1000));
    fs::last_write_time(fx.index(), old);
    ASSERT_TRUE(fx.list());
    EXPECT_EQ(fs::last_write_time(fx.index()), old);
}

TEST(ModIndex, CorruptIndexIsRebuiltFromTheFolder) {
    ModsFixture fx;
    fx.add("a.qelmm", test::mod_package("a-mod", "1"));
    fx.add("b.qelmm", test::mod_package("a-mod", "2"));  // same id, other file: both listed
    fx.add(".qelm-launcher.json", "{ not json");
    auto r = fx.list();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    for (const auto& m : *r) {
        EXPECT_EQ(m.source, "local");
        EXPECT_FALSE(m.slug);
        EXPECT_FALSE(m.dependency);
    }
    EXPECT_EQ(load_index(fx.mods).size(), 2u);
}

TEST(ModIndex, AnswerIsSortedByLowerCasedNameKeepingIndexOrderOfTies) {
    ModsFixture fx;
    fx.add("x1.qelmm", test::mod_package("x1", "1", "beta"));
    fx.add("x2.qelmm", test::mod_package("x2", "1", "Alpha"));
    fx.add("x3.qelmm", test::mod_package("x3", "1", "alpha"));
    fx.add("x4.qelmm", test::mod_package("nameless", "1"));
    test::let_settle(fx.add("x5.qelmm", test::mod_package("x5", "1", "")));
    ASSERT_TRUE(fx.list());
    auto stored = load_index(fx.mods);
    auto pos = [&](std::string_view name) {
        return std::find_if(stored.begin(), stored.end(), [&](const auto& m) { return m.name == name; }) -
               stored.begin();
    };
    bool upper_first = pos("Alpha") < pos("alpha");
    auto expected = upper_first ? std::vector<std::string>{"", "Alpha", "alpha", "beta", "nameless"}
                                : std::vector<std::string>{"", "alpha", "Alpha", "beta", "nameless"};
    EXPECT_EQ(names(*fx.list()), expected);

    // Reversing the index order of the tie reverses the answer.
    std::reverse(stored.begin(), stored.end());
    ASSERT_TRUE(fx.save(stored));
    std::swap(expected[1], expected[2]);
    EXPECT_EQ(names(*fx.list()), expected);
}

TEST(ModIndex, IndexEntriesThatAreNotPlainNamesAreNeverTouched) {
    ModsFixture fx;
    fs::path outside = fx.home.write("app/instances/p/x", "precious");
    fs::path outside2 = fx.home.write("app/instances/p/y.qelmm", test::mod_package("y", "1"));
    fx.add("ok.qelmm", test::mod_package("ok", "1"));
    ASSERT_TRUE(fx.list());
    auto stored = load_index(fx.mods);
    ASSERT_EQ(stored.size(), 1u);
    InstalledMod evil = stored[0];
    evil.id = "evil";
    evil.file_name = "../x";
    InstalledMod evil2 = stored[0];
    evil2.id = "evil2";
    evil2.file_name = "../y.qelmm";
    stored.push_back(evil);
    stored.push_back(evil2);
    ASSERT_TRUE(fx.save(stored));

    auto r = fx.list();
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), std::vector<std::string>{"ok"});
    EXPECT_EQ(load_index(fx.mods).size(), 1u);  // dropped from the index too
    EXPECT_EQ(TempDir::read(outside), "precious");
    EXPECT_TRUE(fs::exists(outside2));
}

TEST(ModIndex, PackageFileNames) {
    for (std::string_view ok : {"a.qelmm", "my-mod-1.0+build.qelmm", "A_b-C.1.qelmm"})
        EXPECT_EQ(check_package_file_name(ok), std::string(ok));
    std::string long_name = std::string(195, 'a') + ".qelmm";
    EXPECT_TRUE(check_package_file_name(long_name.substr(1)));
    for (std::string_view bad :
         std::vector<std::string_view>{".qelmm", ".x.qelmm", "a b.qelmm", "a/b.qelmm", "mod.zip", "../x", "a:b.qelmm",
                                       "caf\u00e9.qelmm", "x.QELMM", std::string_view(long_name)})
        EXPECT_EQ(test::error_of(check_package_file_name(bad)),
                  AppError::integrity(fmt::format("unsafe package file name `{}`", bad)));
    for (std::string_view plain : {"a b.qelmm", "caf\u00e9.qelmm", "a\\b.qelmm", "..x", ".qelmm"})
        EXPECT_TRUE(is_plain_file_name(plain)) << plain;
    for (std::string_view unsafe : {"", ".", "..", "../x.qelmm", "a/b.qelmm", "/abs.qelmm"})
        EXPECT_FALSE(is_plain_file_name(unsafe)) << unsafe;
    EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b.qelmm", 9)));
    EXPECT_EQ(sanitize_name_part("1.0 beta/2"), "1.0_beta_2");
    EXPECT_EQ(sanitize_name_part("a\\b c"), "a_b_c");
}

TEST(ModIndex, OneLockPerModsFolderHoweverItIsSpelled) {
    TempDir dir;
    fs::create_directories(dir / "game/mods");
    fs::create_symlink(dir / "game", dir / "alias");
    auto held = lock_mods_dir(dir / "game/mods").value();
    std::atomic<bool> got{false};
    std::thread other([&] {
        auto g = lock_mods_dir(dir / "alias/./mods").value();
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    held.unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(ModIndex, ACountNeverWaitsForTheLockAndACommandWaitsAtMostItsLimit) {
    using std::chrono::steady_clock;
    ModsFixture fx;
    fx.add("cool-mod-1.2.qelmm", test::mod_package("cool-mod", "1.2"));
    ASSERT_TRUE(fx.list());
    fx.add("hand-1.0.qelmm", test::mod_package("hand", "1.0"));
    const std::string index_before = TempDir::read(fx.index());

    auto held = lock_mods_dir(fx.mods).value();
    std::size_t counted = 0;
    steady_clock::duration count_took{}, list_took{};
    Result<std::vector<InstalledMod>> listed;
    std::thread other([&] {
        auto t0 = steady_clock::now();
        counted = profiles::mod_count(fx.store, "p");
        count_took = steady_clock::now() - t0;
        t0 = steady_clock::now();
        listed = fx.list();
        list_took = steady_clock::now() - t0;
    });
    other.join();
    // Counted as the index is stored, whole, with nothing written while another holds the lock:
    // the package dropped meanwhile is not in it yet.
    EXPECT_EQ(counted, 1u);
    // A count that waited for the lock would take the lock's ten seconds.
    EXPECT_LT(count_took, std::chrono::seconds(10));
    EXPECT_EQ(TempDir::read(fx.index()), index_before);
    EXPECT_EQ(test::error_of(listed),
              AppError::conflict("Mods of this profile are being changed - try again in a moment"));
    // A command waits ten seconds for the folder, then gives up.
    EXPECT_GE(list_took, std::chrono::milliseconds(9900));
    // Once, never twice: a second wait of ten seconds, as a lock taken again would make, ends past twenty.
    EXPECT_LT(list_took, std::chrono::seconds(20));

    // Free again, the count is the folder as it stands, and still writes nothing.
    held.unlock();
    EXPECT_EQ(profiles::mod_count(fx.store, "p"), 2u);
    EXPECT_EQ(TempDir::read(fx.index()), index_before);
}

// Two packages of one size, so that the second can take the first's place in its own file.
std::pair<std::string, std::string> packages_of_one_size() {
    const std::string first = test::mod_package("first-a", "1.0");
    std::string second;
    for (int minor = 0; minor < 1000 && second.size() != first.size(); ++minor)
        second = test::mod_package("other-b", fmt::format("1.{}", minor));
    return {first, second};
}

// Writes `bytes` over the start of the file in place, its modification time put back: the same
// inode, size and modification time, only the change time tells.
void rewrite_in_place(const fs::path& file, std::string_view bytes) {
    const auto written = fs::last_write_time(file);
    {
        std::fstream in_place(file, std::ios::in | std::ios::out | std::ios::binary);
        in_place.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::last_write_time(file, written);
}

// Whose metadata reads, and whose integrity list fails: the package of `id` with its code changed
// after it was packed.
std::string tampered_package(std::string_view id) {
    const std::string metadata = test::mod_metadata(id, "1.0");
    zip::Writer w;
    w.add("qelm.mod.json", metadata);
    w.add("main.lua", "print('changed')\n");
    w.add("META-INF/qelm.sha256", fmt::format("{}  main.lua\n{}  qelm.mod.json\n",
                                              crypto::sha256_hex("print('hello')\n"), crypto::sha256_hex(metadata)));
    return w.finish().value();
}

std::vector<std::pair<std::string, std::string>> ids_and_sources(const std::vector<InstalledMod>& mods) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : mods) out.emplace_back(m.id, m.source);
    return out;
}

// A record stands for its file only while the file is as it was read (its size, modification and
// change times and inode): a package replaced, damaged or rewritten in place under its own name is
// read again, by a reading in memory and by the next command into the index, and is what it now
// holds; one only touched is found to hold the same and keeps its record, slug and source.
TEST(ModIndex, ARecordStandsForItsFileOnlyWhileTheFileIsAsItWasRead) {
    const auto [first, second] = packages_of_one_size();
    ASSERT_EQ(first.size(), second.size());
    using Listed = std::vector<std::pair<std::string, std::string>>;
    const Listed as_installed = {{"first-a", "catalog"}};
    const std::tuple<const char*, std::function<void(const fs::path&)>, Listed> rows[] = {
        {"unchanged", [](const fs::path&) {}, as_installed},
        {"touched", [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1)); },
         as_installed},
        {"replaced by another mod",
         [&](const fs::path& f) {
             fs::remove(f);
             std::ofstream(f, std::ios::binary) << second;
         },
         {{"other-b", "local"}}},
        {"truncated in place", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, {}},
        {"rewritten in place, its size and modification time put back",
         [&](const fs::path& f) { rewrite_in_place(f, second); },
         {{"other-b", "local"}}},
    };
    for (const auto& [what, change, listed] : rows) {
        SCOPED_TRACE(what);
        ModsFixture fx;
        const fs::path file = fx.add("pkg.qelmm", first);
        test::let_settle(file);
        ASSERT_TRUE(fx.list());
        // Installed from the catalogue, as the index tells.
        ModIndex index = load_stored_index(fx.mods);
        ASSERT_EQ(index.mods.size(), 1u);
        ASSERT_TRUE(index.mods[0].stat) << "no stat stored";
        index.mods[0].source = "catalog";
        index.mods[0].slug = "first";
        ASSERT_TRUE(fx.save(index.mods));
        const std::string stored = TempDir::read(fx.index());

        change(file);
        const std::size_t reads = test_seam::whole_reads;
        EXPECT_EQ(ids_and_sources(list_installed(fx.store, "p", LockWait::never).value()), listed) << "a reading";
        EXPECT_EQ(TempDir::read(fx.index()), stored) << "a reading stored the index";
        if (std::string_view(what) == "unchanged") {
            EXPECT_EQ(test_seam::whole_reads, reads) << "read again";
        }
        EXPECT_EQ(count_installed(fx.store, "p").value(), listed.size());

        EXPECT_EQ(ids_and_sources(fx.list().value()), listed) << "a command";
        const auto records = load_stored_index(fx.mods).mods;
        EXPECT_EQ(ids_and_sources(records), listed) << "stored";
        if (!listed.empty() && listed[0].second == "catalog") {
            EXPECT_EQ(records[0].slug, "first");
        }
        if (!listed.empty()) {
            EXPECT_EQ(records[0].sha256, crypto::sha256_hex(TempDir::read(file)));
        }
        EXPECT_TRUE(fs::exists(file));
    }
}

// A file name stands in the index once: an index that records one file twice (under two ids) is
// read as the first record says, and stored so by the next command.
TEST(ModIndex, AFileNameStandsInTheIndexOnce) {
    ModsFixture fx;
    const fs::path file = fx.add("pkg.qelmm", test::mod_package("first-a", "1.0"));
    test::let_settle(file);
    ASSERT_TRUE(fx.list());
    ModIndex index = load_stored_index(fx.mods);
    ASSERT_EQ(index.mods.size(), 1u);
    InstalledMod twice = index.mods[0];
    twice.id = twice.name = "second-b";
    index.mods.push_back(twice);
    ASSERT_TRUE(fx.save(index.mods));

    EXPECT_EQ(names(list_installed(fx.store, "p", LockWait::never).value()), std::vector<std::string>{"first-a"});
    EXPECT_EQ(count_installed(fx.store, "p").value(), 1u);
    EXPECT_EQ(names(fx.list().value()), std::vector<std::string>{"first-a"});
    EXPECT_EQ(names(load_index(fx.mods)), std::vector<std::string>{"first-a"});
}

// A file that is no package is remembered, as it is, by the next command, so no reading reads it
// again. The count reads metadata alone: a package whose metadata reads and whose integrity list
// fails is counted while no one has read it whole, and no longer once a listing (in this
// process) or a command (stored, for every process) found it out, as the listing leaves it out.
TEST(ModIndex, ACountAgreesWithTheListingForEveryFileReadWhole) {
    ModsFixture fx;
    fx.add("good.qelmm", test::mod_package("good", "1.0"));
    const fs::path tampered = fx.add("tampered.qelmm", tampered_package("tampered"));
    test::let_settle(tampered);
    const std::size_t whole = test_seam::whole_reads;
    EXPECT_EQ(count_installed(fx.store, "p").value(), 2u);
    EXPECT_EQ(test_seam::whole_reads, whole) << "the count read a package whole";
    EXPECT_EQ(names(list_installed(fx.store, "p", LockWait::never).value()), std::vector<std::string>{"good"});
    EXPECT_EQ(count_installed(fx.store, "p").value(), 1u);

    // Another process, which never read it whole, knows it from the index once a command stored it.
    const std::size_t bound = test_seam::examined_bound;
    test_seam::examined_bound = 0;
    EXPECT_EQ(count_installed(fx.store, "p").value(), 2u);
    EXPECT_EQ(names(fx.list().value()), std::vector<std::string>{"good"});
    const ModIndex stored = load_stored_index(fx.mods);
    ASSERT_EQ(stored.not_packages.size(), 1u);
    EXPECT_EQ(stored.not_packages[0].file_name, "tampered.qelmm");
    EXPECT_EQ(stored.not_packages[0].stat, stat_of(tampered));
    const std::size_t reads = test_seam::whole_reads + test_seam::metadata_reads;
    EXPECT_EQ(count_installed(fx.store, "p").value(), 1u);
    EXPECT_EQ(names(list_installed(fx.store, "p", LockWait::never).value()), std::vector<std::string>{"good"});
    EXPECT_EQ(test_seam::whole_reads + test_seam::metadata_reads, reads) << "read again, though it is as it was";

    // Once it changes, it is read again: now a good package.
    fs::remove(tampered);
    fx.add("tampered.qelmm", test::mod_package("tampered", "1.0"));
    EXPECT_EQ(count_installed(fx.store, "p").value(), 2u);
    EXPECT_EQ(names(fx.list().value()), (std::vector<std::string>{"good", "tampered"}));
    EXPECT_TRUE(load_stored_index(fx.mods).not_packages.empty());
    test_seam::examined_bound = bound;
}

// What a reading found the untracked packages to be is kept within its bound, and never for a
// file that changed while it was read: an unchanged package is read once in a process, one the
// bound let go of is read again, and one rewritten while it was read (its size and modification
// time put back) is read again and is what it now holds.
TEST(ModIndex, WhatReadingsFoundStaysWithinItsBoundAndNeverOutlivesAChange) {
    ModsFixture fx;
    for (const char* id : {"mod-a", "mod-b", "mod-c", "mod-d"})
        test::let_settle(fx.add(fmt::format("{}.qelmm", id), test::mod_package(id, "1.0")));
    auto reads = [&] {
        const std::size_t before = test_seam::whole_reads;
        EXPECT_EQ(list_installed(fx.store, "p", LockWait::never).value().size(), 4u);
        return test_seam::whole_reads - before;
    };
    EXPECT_EQ(reads(), 4u);
    EXPECT_EQ(reads(), 0u) << "an unchanged package read again";

    const std::size_t bound = test_seam::examined_bound;
    test_seam::examined_bound = 1;  // less than one finding takes
    EXPECT_EQ(reads(), 4u);
    EXPECT_EQ(reads(), 4u) << "kept past its bound";
    test_seam::examined_bound = bound;

    const auto [first, second] = packages_of_one_size();
    ASSERT_EQ(first.size(), second.size());
    const fs::path file = fx.add("pkg.qelmm", first);
    test::let_settle(file);
    test_seam::read_package_file = [&](const fs::path& read) {
        if (read == file) rewrite_in_place(file, second);
    };
    auto ids = [&] {
        std::set<std::string> out;
        const auto listed = list_installed(fx.store, "p", LockWait::never);
        for (const auto& m : listed.value()) out.insert(m.id);
        return out;
    };
    EXPECT_TRUE(ids().contains("first-a"));  // as read, before the change
    test_seam::read_package_file = nullptr;
    const std::size_t before = test_seam::whole_reads;
    EXPECT_TRUE(ids().contains("other-b")) << "kept what a file that changed while it was read held";
    EXPECT_EQ(test_seam::whole_reads - before, 1u);
    EXPECT_FALSE(fs::exists(fx.index())) << "a reading stored the index";
}

}  // namespace
}  // namespace qelm::mods
