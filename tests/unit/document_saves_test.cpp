// Whatever stands at a stored document's name and does not read as that document is kept aside,
// whole and under a bad name, by the next save of that document, which then writes it fresh:
// nothing the player had is lost, nothing is written through a link, and nothing stops every
// save for good.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "records/builds/index.hpp"
#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/microsoft/account.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"
#include "records/settings/settings.hpp"
#include "support/profile_fixtures.hpp"
#include "support/test_app.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;
using test::TempDir;

fs::path app_folder(const StoreFixture& fx) { return fx.home / "xdg" / build::app_id; }
fs::path mods_folder(const StoreFixture& fx) { return fx.store.paths.instances_dir / "p" / "mods"; }

// One stored document: where it lives, the save that writes it, and whether what is at its
// name now reads as what that save wrote.
struct Document {
    const char* what;
    std::function<fs::path(const StoreFixture&)> file;
    std::function<Status(const StoreFixture&)> save;
    std::function<bool(const StoreFixture&)> reads;
};

const Document documents[] = {
    {"settings", [](const auto& fx) { return fx.store.paths.app_dir / "settings.json"; },
     [](const auto& fx) {
         LauncherSettings s;
         s.language = "de";
         return lib::save_settings(fx.store.paths.app_dir / "settings.json", s);
     },
     [](const auto& fx) { return lib::load_settings(fx.store.paths.app_dir / "settings.json").language == "de"; }},
    {"the account list", [](const auto& fx) { return fx.store.paths.app_dir / "accounts.json"; },
     [](const auto& fx) {
         return microsoft::save_accounts(fx.store.paths.app_dir / "accounts.json",
                                         {McAccount{"u", "Alex", std::nullopt, 1, false, false}});
     },
     [](const auto& fx) { return microsoft::load_accounts(fx.store.paths.app_dir / "accounts.json").size() == 1; }},
    {"the mod index", [](const auto& fx) { return mods_folder(fx) / std::string(mods::index_file_name); },
     [](const auto& fx) -> Status {
         auto held = TRY(mods::lock_mods_dir(mods_folder(fx)));
         mods::InstalledMod m;
         m.id = m.name = "m";
         m.version = "1";
         m.file_name = "m.qelmm";
         return mods::save_index(held, {{m}});
     },
     [](const auto& fx) { return mods::load_index(mods_folder(fx)).size() == 1; }},
    {"the installed builds", [](const auto& fx) { return fx.store.paths.data_root / "installed.json"; },
     [](const auto& fx) {
         installer::InstalledBuild b;
         b.channel = "stable";
         b.version = "1.4.0";
         b.dir = fx.store.paths.builds_dir / "stable";
         b.executable = "qelm";
         b.resources_dir = fx.store.paths.versions_dir / "26.3" / "resources";
         return installer::save_installed_build(fx.store.paths.data_root, "stable", b, {});
     },
     [](const auto& fx) {
         auto index = installer::load_installed_index(fx.store.paths.data_root);
         return index && index->channels.contains("stable");
     }},
    {"a profile", [](const auto& fx) { return fx.store.paths.profiles_dir / "p1.json"; },
     [](const auto& fx) {
         profiles::Profile p = profiles::Profile::make_default();
         p.id = "p1";
         p.name = "Mine";
         return profiles::save_profile(fx.store, p);
     },
     [](const auto& fx) {
         auto p = profiles::read_profile_file(fx.store.paths.profiles_dir / "p1.json");
         return p && p->id == "p1" && p->name == "Mine";
     }},
    {"the default profile", [](const auto& fx) { return fx.store.paths.profiles_dir / "default.json"; },
     [](const auto& fx) -> Status {
         TRY(profiles::change_profile(fx.store, "default", [](profiles::Profile& p) { p.name = "Mine"; }));
         return {};
     },
     [](const auto& fx) {
         auto p = profiles::read_profile_file(fx.store.paths.profiles_dir / "default.json");
         return p && p->id == "default" && p->name == "Mine";
     }},
    // Written by the start, where it does not name a data folder.
    {"the data folder's pointer", [](const auto& fx) { return app_folder(fx) / datadir::location_file; },
     [](const auto& fx) -> Status {
         datadir::LocateInput in;
         in.env = test::env_of({{"HOME", (fx.home / "home").string()}, {"XDG_DATA_HOME", (fx.home / "xdg").string()}});
         in.exe = fx.home / "bin" / "qelm";
         in.passwd_home = [] { return std::optional<fs::path>(); };
         TRY(datadir::resolve_data_paths(in));
         return {};
     },
     [](const auto& fx) {
         auto text = files::read_file(app_folder(fx) / datadir::location_file);
         return text && text->find((fx.home / "bin").string()) != std::string::npos;
     }},
};

void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// What may stand at a document's name, planted with `outside` a file of the player's elsewhere.
struct Planted {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    // Whether what was planted is what stands at `kept` now, whole.
    std::function<bool(const fs::path& kept, const fs::path& outside)> kept_whole;
};

const Planted planted[] = {
    {"junk", [](const auto& at, const auto&) { put(at, "{\"not\": [the document"); },
     [](const auto& kept, const auto&) {
         return fs::is_regular_file(fs::symlink_status(kept)) && TempDir::read(kept) == "{\"not\": [the document";
     }},
    {"an empty folder", [](const auto& at, const auto&) { fs::create_directory(at); },
     [](const auto& kept, const auto&) { return fs::is_directory(fs::symlink_status(kept)) && fs::is_empty(kept); }},
    {"a folder with the player's files",
     [](const auto& at, const auto&) {
         put(at / "notes.txt", "mine");
         put(at / "inner" / "world.dat", "also mine");
     },
     [](const auto& kept, const auto&) {
         return fs::is_directory(fs::symlink_status(kept)) && TempDir::read(kept / "notes.txt") == "mine" &&
                TempDir::read(kept / "inner" / "world.dat") == "also mine";
     }},
    {"a link", [](const auto& at, const auto& outside) { fs::create_symlink(outside, at); },
     [](const auto& kept, const auto& outside) {
         return fs::is_symlink(fs::symlink_status(kept)) && fs::read_symlink(kept) == outside;
     }},
    {"a dangling link",
     [](const auto& at, const auto& outside) { fs::create_symlink(outside.parent_path() / "gone", at); },
     [](const auto& kept, const auto& outside) {
         return fs::is_symlink(fs::symlink_status(kept)) && fs::read_symlink(kept) == outside.parent_path() / "gone";
     }},
    {"a named pipe", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
     [](const auto& kept, const auto&) { return fs::is_fifo(fs::symlink_status(kept)); }},
};

std::vector<fs::path> kept_beside(const fs::path& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().native().starts_with(file.filename().native() + ".bad-")) out.push_back(e.path());
    return out;
}

TEST(DocumentSaves, WhatDoesNotReadAsTheDocumentIsKeptAsideWholeAndTheDocumentWritten) {
    // A failed row ends there, and the next goes on.
    auto check = [](const Document& doc, const Planted& p) {
        StoreFixture fx;
        fs::create_directories(mods_folder(fx));
        const fs::path outside = fx.home.write("elsewhere/player.txt", "the player's");
        const fs::path file = doc.file(fx);
        fs::create_directories(file.parent_path());
        p.plant(file, outside);

        auto saved = doc.save(fx);
        ASSERT_TRUE(saved) << saved.error().debug();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_TRUE(doc.reads(fx)) << "the save did not write the document";
        const auto kept = kept_beside(file);
        ASSERT_EQ(kept.size(), 1u) << "what stood there was not kept aside";
        EXPECT_TRUE(p.kept_whole(kept[0], outside)) << kept[0];
        EXPECT_EQ(TempDir::read(outside), "the player's") << "written through a link";
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside.parent_path() / "gone")));

        // The document in place now: the next save simply replaces it.
        ASSERT_TRUE(doc.save(fx));
        EXPECT_EQ(kept_beside(file).size(), 1u);
    };
    for (const Document& doc : documents) {
        for (const Planted& p : planted) {
            SCOPED_TRACE(std::string(doc.what) + ", " + p.what);
            check(doc, p);
        }
    }
}

// No save stores a document its reader would refuse, which the next change would set aside and
// write again, the player's copy lost to the defaults meanwhile: the settings keep the marks of
// the news read last that fit, and a change that would take any other document past what its
// reader takes is refused, the document as it was staying as it reads.
TEST(DocumentSaves, NoneStoresADocumentItsReaderWouldRefuse) {
    const std::string megabytes(2 << 20, 'x'), past_a_reading(json::max_tree_bytes + 1, 'x');
    const std::pair<const char*, std::function<Status(const StoreFixture&)>> rows[] = {
        {"the account list",
         [&](const auto& fx) {
             return microsoft::save_accounts(fx.store.paths.app_dir / "accounts.json",
                                             {McAccount{"u", "Alex", std::nullopt, 1, false, false},
                                              McAccount{"v", "Sam", megabytes, 2, false, false}});
         }},
        {"a profile",
         [&](const auto& fx) {
             profiles::Profile p = profiles::read_profile_file(fx.store.paths.profiles_dir / "p1.json").value();
             p.extra_args = megabytes;
             return profiles::save_profile(fx.store, p);
         }},
        {"the installed builds",
         [&](const auto& fx) {
             installer::InstalledBuild b;
             b.channel = "beta";
             b.asset_index = past_a_reading;
             return installer::save_installed_build(fx.store.paths.data_root, "beta", b, {});
         }},
        {"the mod index",
         [&](const auto& fx) -> Status {
             auto held = TRY(mods::lock_mods_dir(mods_folder(fx)));
             mods::ModIndex index{mods::load_index(mods_folder(fx))};
             mods::InstalledMod m = index.mods.at(0);
             m.id = "big";
             m.name = past_a_reading;
             m.file_name = "big.qelmm";
             index.mods.push_back(m);
             return mods::save_index(held, index);
         }},
    };
    for (const auto& [what, save_too_large] : rows) {
        SCOPED_TRACE(what);
        StoreFixture fx;
        fs::create_directories(mods_folder(fx));
        const Document& doc = *std::find_if(std::begin(documents), std::end(documents),
                                            [&](const Document& d) { return d.what == std::string_view(what); });
        ASSERT_TRUE(doc.save(fx));
        const std::string before = TempDir::read(doc.file(fx));
        auto refused = save_too_large(fx);
        ASSERT_FALSE(refused) << "stored";
        EXPECT_EQ(refused.error().kind(), AppError::Kind::invalid) << refused.error().debug();
        EXPECT_EQ(TempDir::read(doc.file(fx)), before);
        EXPECT_TRUE(doc.reads(fx));
    }

    // The settings: the marks of the news read longest ago go, as many as the file needs.
    StoreFixture fx;
    const fs::path file = fx.store.paths.app_dir / "settings.json";
    LauncherSettings s;
    s.language = "de";
    for (int i = 0; i < 500; ++i) s.read_news.push_back(fmt::format("{:04}-{}", i, std::string(4000, 'n')));
    ASSERT_TRUE(lib::save_settings(file, lib::normalize_settings(s)));
    const LauncherSettings read = lib::load_settings(file);
    EXPECT_EQ(read.language, "de");
    ASSERT_FALSE(read.read_news.empty());
    EXPECT_LT(read.read_news.size(), 500u);
    EXPECT_GT(read.read_news.size(), 200u);
    EXPECT_EQ(read.read_news.back(), s.read_news.back());
    EXPECT_LE(fs::file_size(file), files::max_small_document_bytes);
}

}  // namespace
}  // namespace qelm
