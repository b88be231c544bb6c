#include <gtest/gtest.h>

#include <algorithm>

#include "records/profiles/store.hpp"
#include "support/failure.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::profiles {
namespace {

namespace fs = std::filesystem;

// A profile beside the default one, whose saving is a change of the profiles.
Profile another() {
    Profile p = Profile::make_default();
    p.id = "another";
    return p;
}
using test::StoreFixture;
using test::TempDir;

std::vector<std::string> ids(const std::vector<Profile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

void put(const StoreFixture& fx, std::string_view file, std::string_view content) {
    fx.home.write((fs::path("app/profiles") / file).string(), content);
}

// A reading makes nothing: the first listing and the first lookup answer the default profile
// without a folder or a file; the first change stores it, as it was answered.
TEST(ProfileStore, FirstListingAnswersTheDefaultProfileAndTheFirstChangeStoresIt) {
    StoreFixture fx;
    auto list = list_profiles(fx.store);
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "default");
    EXPECT_EQ((*list)[0].name, "Qelm Client");
    auto d = load_profile(fx.store, "default");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "default");
    EXPECT_FALSE(fs::exists(fx.store.paths.app_dir)) << "a reading made the application folder";

    ASSERT_TRUE(save_profile(fx.store, another()));  // a change
    auto on_disk = read_profile_file(fx.store.paths.profiles_dir / "default.json");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->name, "Qelm Client");
    // Stored, it is the one every reading answers, and none writes it again.
    const std::string stored = TempDir::read(fx.store.paths.profiles_dir / "default.json");
    EXPECT_EQ(list_profiles(fx.store)->front(), *on_disk);
    EXPECT_EQ(load_profile(fx.store, "default").value(), *on_disk);
    EXPECT_EQ(TempDir::read(fx.store.paths.profiles_dir / "default.json"), stored);
}

TEST(ProfileStore, LoadingMissingProfiles) {
    StoreFixture fx;
    auto d = load_profile(fx.store, "default");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, "default");
    EXPECT_EQ(test::error_of(load_profile(fx.store, "nope")), AppError::not_found("That profile no longer exists"));
}

TEST(ProfileStore, BadIdIsRefusedWithoutTouchingTheFileSystem) {
    StoreFixture fx;
    EXPECT_EQ(test::error_of(load_profile(fx.store, "a_b")), AppError::invalid("bad profile id"));
    EXPECT_EQ(test::error_of(load_profile(fx.store, "")), AppError::invalid("bad profile id"));
    EXPECT_FALSE(fs::exists(fx.store.paths.app_dir));
}

// Cut short, or longer than a profile's cap (which counts as damaged like bad content). A
// lookup and a listing answer a fresh default in its place, and the lookup writes nothing; the
// damaged file is kept aside, and the fresh one stored, by the listing where the profiles' lock
// file already stands (as after any change), and otherwise by the next change.
TEST(ProfileStore, DamagedDefaultLoadsFreshAndIsKeptAsideByTheNextChange) {
    const std::string damaged[] = {
        "{\"name\": ",
        R"({"id": "default", "name": ")" + std::string(1 << 20, 'n') + R"("})",
    };
    for (const bool lock_file_stands : {true, false}) {
        for (const std::string& text : damaged) {
            SCOPED_TRACE(text.substr(0, 40) + (lock_file_stands ? ", the lock file standing" : ", no lock file"));
            StoreFixture fx;
            put(fx, "default.json", text);
            if (lock_file_stands) fx.home.write("app/.qelm-profiles.lock", "");
            auto d = load_profile(fx.store, "default");
            ASSERT_TRUE(d) << d.error().debug();
            EXPECT_EQ(d->id, "default");
            EXPECT_EQ(d->name, "Qelm Client");
            EXPECT_TRUE(TempDir::read(fx.store.paths.profiles_dir / "default.json") == text) << "a lookup wrote";

            auto list = list_profiles(fx.store);
            ASSERT_TRUE(list);
            EXPECT_EQ(ids(*list), std::vector<std::string>{"default"});
            EXPECT_EQ(list->front().name, "Qelm Client");
            auto aside = [&] {
                std::vector<fs::path> out;
                for (const auto& e : fs::directory_iterator(fx.store.paths.profiles_dir))
                    if (e.path().filename().string().starts_with("default.json.bad-")) out.push_back(e.path());
                return out;
            };
            // A reading leaves it, whatever lock file stands.
            EXPECT_TRUE(aside().empty());
            EXPECT_TRUE(TempDir::read(fx.store.paths.profiles_dir / "default.json") == text) << "a listing wrote";
            ASSERT_TRUE(save_profile(fx.store, another()));  // a change
            ASSERT_EQ(aside().size(), 1u);
            EXPECT_TRUE(TempDir::read(aside()[0]) == text);
            EXPECT_TRUE(load_profile(fx.store, "default"));
        }
    }
}

// A folder where the default profile's file belongs stops no change either: it is kept aside
// with what it holds, and the fresh default stored in its place.
TEST(ProfileStore, AFolderWhereTheDefaultProfileBelongsIsKeptAsideByTheNextChange) {
    StoreFixture fx;
    put(fx, "default.json/inside.txt", "kept");
    auto d = load_profile(fx.store, "default");
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ(d->name, "Qelm Client");

    ASSERT_TRUE(save_profile(fx.store, another()));  // a change
    EXPECT_TRUE(read_profile_file(fx.store.paths.profiles_dir / "default.json"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(fx.store.paths.profiles_dir))
        if (e.path().filename().string().starts_with("default.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(TempDir::read(aside[0] / "inside.txt"), "kept");
}

TEST(ProfileStore, UnreadableFileIsIoOnLoadAndSkippedInTheListing) {
    StoreFixture fx;
    fs::create_directories(fx.store.paths.profiles_dir / "x.json");  // a folder where the file should be
    auto r = load_profile(fx.store, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_EQ(ids(*list_profiles(fx.store)), std::vector<std::string>{"default"});
}

TEST(ProfileStore, OnlyFilesWithTheJsonExtensionAreListedUnderTheIdInside) {
    StoreFixture fx;
    const char* body = R"({"id": "%s", "created_at": 1})";
    auto with_id = [&](std::string_view id) {
        std::string s = body;
        return s.replace(s.find("%s"), 2, id);
    };
    put(fx, "a.JSON", with_id("upper"));
    put(fx, "b.txt", with_id("txt"));
    put(fx, "c.json.tmp", with_id("tmp"));
    put(fx, ".json", with_id("hidden"));
    put(fx, "named-x.json", with_id("inner"));
    put(fx, "noid.json", R"({"created_at": 2, "build_variant": "auto"})");
    auto list = list_profiles(fx.store);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"default", "inner", ""}));
    // The profile without an id is resolved in memory but cannot be saved.
    EXPECT_EQ((*list)[2].build_variant, BuildVariant::vanilla);
    EXPECT_EQ(read_profile_file(fx.store.paths.profiles_dir / "noid.json")->build_variant, BuildVariant::auto_);
}

TEST(ProfileStore, ListOrder) {
    StoreFixture fx;
    put(fx, "default.json", R"({"id": "default", "created_at": 50})");
    put(fx, "A.json", R"({"id": "A", "created_at": 1, "last_played": 100})");
    put(fx, "B.json", R"({"id": "B", "created_at": 1, "last_played": 200})");
    put(fx, "C.json", R"({"id": "C", "created_at": 5})");
    put(fx, "D.json", R"({"id": "D", "created_at": 3})");
    EXPECT_EQ(ids(*list_profiles(fx.store)), (std::vector<std::string>{"default", "B", "A", "D", "C"}));
}

TEST(ProfileStore, ProfilesCreatedInTheSameSecondKeepTheFolderOrder) {
    StoreFixture fx;
    for (const char* id : {"p1", "p2", "p3", "p4", "p5"})
        put(fx, std::string(id) + ".json", std::string(R"({"created_at": 9, "id": ")") + id + "\"}");
    put(fx, "default.json", R"({"id": "default"})");
    std::vector<std::string> folder_order{"default"};
    for (const auto& e : fs::directory_iterator(fx.store.paths.profiles_dir)) {
        auto stem = e.path().stem().string();
        if (stem != "default") folder_order.push_back(stem);
    }
    EXPECT_EQ(ids(*list_profiles(fx.store)), folder_order);
}

// Resolved in memory by every reading, whatever lock file stands, and stored by the next change.
TEST(ProfileStore, AutoVariantIsResolvedFromTheModsFolderAndStoredByTheNextChange) {
    StoreFixture fx;
    put(fx, "m.json", R"({"id": "m", "build_variant": "auto"})");
    put(fx, "v.json", R"({"id": "v", "build_variant": "auto"})");
    fx.home.write("app/instances/m/mods/anything.qelmm", "not even a package");
    auto stored = [&](const char* id) {
        return TempDir::read(fx.store.paths.profiles_dir / (std::string(id) + ".json"));
    };

    for (const bool lock_file : {false, true}) {
        SCOPED_TRACE(lock_file ? "the lock file standing" : "no lock file");
        if (lock_file) {
            ASSERT_TRUE(lock_profiles(fx.store));
        }
        EXPECT_EQ(load_profile(fx.store, "m").value().build_variant, BuildVariant::modded);
        auto list = list_profiles(fx.store);
        auto v = std::find_if(list->begin(), list->end(), [](const Profile& p) { return p.id == "v"; });
        EXPECT_EQ(v->build_variant, BuildVariant::vanilla);
        for (const char* id : {"m", "v"}) EXPECT_NE(stored(id).find("\"auto\""), std::string::npos) << id;
        EXPECT_EQ(fs::exists(fx.store.paths.app_dir / ".qelm-profiles.lock"), lock_file);
    }
    ASSERT_TRUE(change_profile(fx.store, "m", [](Profile& p) { p.name = "Edited"; }));
    EXPECT_NE(stored("m").find("\"modded\""), std::string::npos);
}

TEST(ProfileStore, GameFolders) {
    StoreFixture fx;
    Profile d = Profile::make_default();
    d.id = "default";
    Profile x = Profile::make_default();
    x.id = "x";
    Profile custom = x;
    custom.game_dir = "/games/custom";
    Profile custom_default = custom;
    custom_default.id = "default";

    EXPECT_EQ(instance_dir(fx.store, d), fx.store.paths.default_game_dir);
    EXPECT_EQ(instance_dir(fx.store, x), fx.store.paths.app_dir / "instances" / "x");
    EXPECT_EQ(instance_dir(fx.store, custom), fs::path("/games/custom"));
    EXPECT_EQ(instance_dir(fx.store, custom_default), fs::path("/games/custom"));

    *fx.mock = true;
    EXPECT_EQ(instance_dir(fx.store, d), fx.store.paths.app_dir / "mock" / "instances" / "default");
    EXPECT_EQ(instance_dir(fx.store, custom), fx.store.paths.app_dir / "mock" / "instances" / "x");
    // In mock mode the store keeps its own folder.
    ASSERT_TRUE(save_profile(fx.store, another()));  // a change
    EXPECT_TRUE(fs::exists(fx.store.paths.app_dir / "mock" / "profiles" / "default.json"));
    EXPECT_FALSE(fs::exists(fx.store.paths.profiles_dir));
}

}  // namespace
}  // namespace qelm::profiles
