#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "cli/cli_home.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/mods/index.hpp"
#include "support/profile_fixtures.hpp"
#include "support/sanitized.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// Runs one command and answers its "ok" (or "err") value; any other outcome fails the test.
json::Value answer(Cli& cli, const std::string& command, const json::Value& args, const char* outcome) {
    auto r = cli.run({command, json::write(args)});
    EXPECT_EQ(r.exit_code, std::string_view(outcome) == "ok" ? 0 : 1) << command << ": " << r.out << r.err;
    auto out = lines(r.out);
    if (out.empty() || !out.back().contains(outcome)) {
        ADD_FAILURE() << command << " answered " << r.out;
        return nullptr;
    }
    return out.back()[outcome];
}
json::Value ok(Cli& cli, const std::string& command, const json::Value& args = json::Value::object()) {
    return answer(cli, command, args, "ok");
}
json::Value err(Cli& cli, const std::string& command, const json::Value& args) {
    return answer(cli, command, args, "err");
}

json::Value read_json(const fs::path& p) { return json::parse(TempDir::read(p)).value(); }

json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : kv) v[k] = val;
    return v;
}

// A listing reads and makes nothing: it answers the default profile, which the first change of
// the profiles stores.
TEST(ProfilesCli, FirstListingAnswersTheDefaultProfileWhichTheFirstChangeStores) {
    Cli cli;
    json::Value list = ok(cli, "profiles_list");
    ASSERT_EQ(list.size(), 1u);
    const json::Value& d = list[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "channel", "minecraft_version", "game_dir",
                                              "build_variant", "width", "height", "fullscreen", "extra_args", "env",
                                              "memory_mb", "quick_join", "ui_mode", "created_at", "last_played",
                                              "resolved_game_dir", "mod_count"}));
    EXPECT_EQ(d["id"], "default");
    EXPECT_EQ(d["name"], "Qelm Client");
    EXPECT_EQ(d["resolved_game_dir"], (cli.dir / "xdg" / ".qelmclient").string());
    EXPECT_EQ(d["mod_count"], 0);
    EXPECT_FALSE(fs::exists(cli.app_dir() / "profiles" / "default.json"));
    EXPECT_FALSE(fs::exists(cli.app_dir() / ".qelm-profiles.lock"));
    // Counting mods made no mods folder, nor the default game folder.
    EXPECT_FALSE(fs::exists(cli.dir / "xdg" / ".qelmclient"));

    ok(cli, "profile_create", args({{"input", json::parse(R"({"name": "Another"})").value()}}));
    auto file = read_json(cli.app_dir() / "profiles" / "default.json");
    EXPECT_EQ(file["id"], "default");
    EXPECT_EQ(file["name"], "Qelm Client");
    list = ok(cli, "profiles_list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["created_at"], file["created_at"]);
}

TEST(ProfilesCli, CreateUpdateDuplicateSelectDelete) {
    Cli cli;
    json::Value created = ok(cli, "profile_create",
                             args({{"input", json::parse(R"({"name": " Survival ", "memory_mb": 4096,
                                                             "env": {"B": "2", "A": "1"}})")
                                                 .value()}}));
    std::string id = created["id"];
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(created["name"], "Survival");
    EXPECT_EQ(created["mod_count"], 0);
    EXPECT_EQ(created["resolved_game_dir"], (cli.app_dir() / "instances" / id).string());
    fs::path file = cli.app_dir() / "profiles" / (id + ".json");
    auto stored = read_json(file);
    EXPECT_EQ(stored["memory_mb"], 4096);
    EXPECT_EQ(stored["env"].begin().key(), "A");

    // The page may send a whole view back as input; the extra keys have no effect.
    json::Value input = created;
    input["name"] = "Hardcore";
    input["created_at"] = 1;
    input["mod_count"] = 99;
    json::Value updated = ok(cli, "profile_update", args({{"id", id}, {"input", input}}));
    EXPECT_EQ(updated["name"], "Hardcore");
    EXPECT_EQ(updated["created_at"], created["created_at"]);
    EXPECT_EQ(read_json(file)["name"], "Hardcore");
    EXPECT_EQ(err(cli, "profile_update", args({{"id", id}, {"input", json::parse(R"({"width": 10})").value()}})),
              json::parse(R"({"kind": "invalid", "message": "Resolution out of range"})").value());

    // Mods to copy: two packages, the index and a subfolder that is not copied.
    fs::path mods = cli.app_dir() / "instances" / id / "mods";
    cli.dir.write((mods / "a.qelmm").string(), mod_package("a-mod", "1"));
    cli.dir.write((mods / "b.qelmm").string(), mod_package("b-mod", "2"));
    cli.dir.write((mods / "sub" / "c.qelmm").string(), mod_package("c-mod", "3"));
    json::Value copy = ok(cli, "profile_duplicate", args({{"id", id}}));
    std::string copy_id = copy["id"];
    EXPECT_NE(copy_id, id);
    EXPECT_EQ(copy["name"], "Hardcore (copy)");
    EXPECT_EQ(copy["last_played"], nullptr);
    EXPECT_EQ(copy["mod_count"], 2);
    fs::path copy_mods = cli.app_dir() / "instances" / copy_id / "mods";
    std::set<std::string> copied;
    for (const auto& e : fs::directory_iterator(copy_mods)) copied.insert(e.path().filename().string());
    // No index and no lock file: no mod command ran in the source folder, and the copy's count
    // reads without writing.
    EXPECT_EQ(copied, (std::set<std::string>{"a.qelmm", "b.qelmm"}));

    // Selecting writes the settings and answers them.
    json::Value settings = ok(cli, "profile_select", args({{"id", copy_id}}));
    EXPECT_EQ(settings["selected_profile"], copy_id);
    EXPECT_EQ(read_json(cli.app_dir() / "settings.json")["selected_profile"], copy_id);
    EXPECT_EQ(err(cli, "profile_select", args({{"id", "missing"}})),
              json::parse(R"({"kind": "not_found", "message": "That profile no longer exists"})").value());
    EXPECT_EQ(read_json(cli.app_dir() / "settings.json")["selected_profile"], copy_id);

    // Deleting another profile keeps its files when asked and keeps the selection.
    settings = ok(cli, "profile_delete", args({{"id", id}, {"delete_files", false}}));
    EXPECT_EQ(settings["selected_profile"], copy_id);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(mods / "a.qelmm"));

    // Deleting the selected one with its files clears the selection.
    settings = ok(cli, "profile_delete", args({{"id", copy_id}, {"delete_files", true}}));
    EXPECT_EQ(settings["selected_profile"], nullptr);
    EXPECT_EQ(read_json(cli.app_dir() / "settings.json")["selected_profile"], nullptr);
    EXPECT_FALSE(fs::exists(cli.app_dir() / "instances" / copy_id));
    EXPECT_FALSE(fs::exists(cli.app_dir() / "profiles" / (copy_id + ".json")));

    EXPECT_EQ(err(cli, "profile_delete", args({{"id", "default"}, {"delete_files", true}})),
              json::parse(R"({"kind": "invalid", "message": "The default profile can't be deleted"})").value());
    json::Value list = ok(cli, "profiles_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "default");
}

TEST(ProfilesCli, ModCountOfEveryViewMatchesItsModsFolder) {
    Cli cli;
    json::Value a = ok(cli, "profile_create", args({{"input", json::parse(R"({"name": "A"})").value()}}));
    json::Value b = ok(cli, "profile_create", args({{"input", json::parse(R"({"name": "B"})").value()}}));
    fs::path a_mods = cli.app_dir() / "instances" / std::string(a["id"]) / "mods";
    cli.dir.write((a_mods / "one.qelmm").string(), mod_package("one", "1"));
    cli.dir.write((a_mods / "two.qelmm").string(), mod_package("two", "1"));
    cli.dir.write((a_mods / "broken.qelmm").string(), "not a package");
    cli.dir.write((a_mods / "readme.txt").string(), "x");
    fs::path d_mods = cli.dir / "xdg" / ".qelmclient" / "mods";
    cli.dir.write((d_mods / "three.qelmm").string(), mod_package("three", "1"));

    std::map<std::string, int> counts;
    for (const auto& v : ok(cli, "profiles_list")) counts[v["id"]] = v["mod_count"];
    EXPECT_EQ(counts, (std::map<std::string, int>{{a["id"], 2}, {b["id"], 0}, {"default", 1}}));
    // Where no mod command made the folder's lock file, a count writes no index either.
    EXPECT_FALSE(fs::exists(a_mods / ".qelm-launcher.json"));
    EXPECT_FALSE(fs::exists(a_mods / ".qelm-launcher.lock"));
    EXPECT_FALSE(fs::exists(cli.app_dir() / "instances" / std::string(b["id"])));
    // Nor does the installed list, a reading too.
    EXPECT_EQ(ok(cli, "mods_installed", args({{"profile_id", a["id"]}})).size(), 2u);
    EXPECT_FALSE(fs::exists(a_mods / ".qelm-launcher.json"));
    EXPECT_FALSE(fs::exists(a_mods / ".qelm-launcher.lock"));

    // Where a mod command made it, a reading that finds the lock free counts the folder as it
    // stands and still writes no index: the next mod command brings it in step.
    std::ofstream(a_mods / ".qelm-launcher.lock").flush();
    EXPECT_EQ(ok(cli, "mods_installed", args({{"profile_id", a["id"]}})).size(), 2u);
    fs::remove(a_mods / "two.qelmm");
    for (const auto& v : ok(cli, "profiles_list"))
        if (v["id"] == a["id"]) {
            EXPECT_EQ(v["mod_count"], 1);
        }
    EXPECT_FALSE(fs::exists(a_mods / ".qelm-launcher.json"));
    EXPECT_EQ(ok(cli, "mod_remove", args({{"profile_id", a["id"]}, {"id", "one"}, {"force", false}})).size(), 1u);
    EXPECT_TRUE(fs::exists(a_mods / ".qelm-launcher.json"));
    EXPECT_TRUE(mods::load_index(a_mods).empty());
}

// A change refused once it holds the profiles' lock writes nothing: a deletion of a profile whose
// game folder another profile uses stores no default profile where none was ever stored.
TEST(ProfilesCli, ADeletionRefusedUnderTheLockStoresNoDefaultProfile) {
    Cli cli;
    const fs::path profiles = cli.app_dir() / "profiles", game = cli.app_dir() / "instances" / "a";
    const fs::path a = cli.dir.write(fs::relative(profiles / "a.json", cli.dir.path()).string(),
                                     R"({"id": "a", "name": "A", "created_at": 1})");
    cli.dir.write(fs::relative(profiles / "b.json", cli.dir.path()).string(),
                  json::write(args({{"id", "b"}, {"name", "B"}, {"game_dir", game.string()}})));
    cli.dir.write(fs::relative(game / "options.txt", cli.dir.path()).string(), "shared");

    EXPECT_EQ(err(cli, "profile_delete", args({{"id", "a"}, {"delete_files", true}})),
              args({{"kind", "conflict"}, {"message", "Another profile uses this profile's game folder"}}));
    EXPECT_FALSE(fs::exists(profiles / "default.json")) << "a refused change stored the default profile";
    EXPECT_EQ(TempDir::read(a), R"({"id": "a", "name": "A", "created_at": 1})");
    EXPECT_EQ(TempDir::read(game / "options.txt"), "shared");
}

// A profile file far past the cap of a profile (its name alone 50 MiB) is damaged without being
// held: the listing passes over it and a load answers "malformed data", each within its memory.
TEST(ProfilesCli, AProfileFarPastItsCapIsPassedOverAndMalformedWithoutBeingHeld) {
    Cli cli;
    ok(cli, "profiles_list");
    cli.dir.write(fs::relative(cli.app_dir() / "profiles" / "big.json", cli.dir.path()).string(),
                  R"({"id": "big", "name": ")" + std::string(50 << 20, 'x') + R"("})");

    std::uint64_t peaks[2];
    auto listed = cli.run_measured({"profiles_list"}, peaks[0]);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    auto list = lines(listed.out).back()["ok"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "default");

    auto loaded = cli.run_measured({"profile_select", R"({"id": "big"})"}, peaks[1]);
    EXPECT_EQ(loaded.exit_code, 1);
    auto err = lines(loaded.out).back()["err"];
    EXPECT_EQ(err["kind"], "internal");
    EXPECT_EQ(err["message"], "malformed data: file larger than 1048576 bytes");
    EXPECT_TRUE(fs::exists(cli.app_dir() / "profiles" / "big.json"));  // left as it is

    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (std::uint64_t peak : peaks)
        EXPECT_LE(peak, std::uint64_t{100} << 20) << "peak memory " << (peak >> 20) << " MiB";
}

// A profile whose env holds 70,000 entries (about 1 MiB, near its cap) is listed with all of them,
// in the order of their names.
TEST(ProfilesCli, AProfileWithSeventyThousandEnvironmentEntriesIsListedWhole) {
    Cli cli;
    ok(cli, "profiles_list");
    std::string text = R"({"id": "big", "name": "Big", "env": {)";
    for (int i = 69999; i >= 0; --i) text += fmt::format(R"({}"V{:05}":"{}")", i < 69999 ? "," : "", i, i % 10);
    text += "}}";
    ASSERT_LE(text.size(), files::max_small_document_bytes);
    cli.dir.write(fs::relative(cli.app_dir() / "profiles" / "big.json", cli.dir.path()).string(), text);

    json::Value list = ok(cli, "profiles_list");
    ASSERT_EQ(list.size(), 2u);
    const json::Value& big = list[1];
    ASSERT_EQ(big["id"], "big");
    ASSERT_EQ(big["env"].size(), 70000u);
    int i = 0;
    for (const auto& [name, value] : big["env"].items()) {
        ASSERT_EQ(name, fmt::format("V{:05}", i)) << "entry " << i;
        ASSERT_EQ(value, std::to_string(i % 10)) << name;
        ++i;
    }
}

// Many large profiles are listed one at a time: the listing holds its answer's text and one
// profile beside it, never every profile's tree beside the whole answer.
TEST(ProfilesCli, ManyLargeProfilesAreListedOneAtATime) {
    Cli cli;
    ok(cli, "profiles_list");
    constexpr int count = 30;
    const std::string name(996000, 'n');  // a profile of 0.95 MiB, near its cap
    for (int i = 0; i < count; ++i)
        cli.dir.write(fs::relative(cli.app_dir() / "profiles" / fmt::format("p{:02}.json", i), cli.dir.path()).string(),
                      fmt::format(R"({{"id":"p{:02}","name":"{}","created_at":{}}})", i, name, i));

    std::uint64_t peak = 0;
    auto listed = cli.run_measured({"profiles_list"}, peak);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // Past what one reading of the launcher may hold: read by the library itself.
    const json::Value list = json::Value::parse(listed.out)["ok"];
    ASSERT_EQ(list.size(), count + 1u);
    EXPECT_EQ(list[0]["id"], "default");
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(list[i + 1]["id"], fmt::format("p{:02}", i));
        EXPECT_EQ(list[i + 1]["name"], name);
    }

    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    // What the process holds from its start (about 18 MiB) and one profile's reading, beside the
    // answer (about 29 MiB): about 50 MiB; every profile's tree and the answer whole held at once
    // besides took 80.
    const std::uint64_t answer = listed.out.size();
    EXPECT_LE(peak, answer + (36ull << 20))
        << "peak memory " << (peak >> 20) << " MiB for an answer of " << (answer >> 20) << " MiB";
}

TEST(ProfilesCli, UnreadableArgumentsNeverReachTheBody) {
    Cli cli;
    for (const char* bad : {R"({"input": {"name": "a", "name": "b"}})", R"({"input": {"width": -1}})",
                            R"({"input": {"build_variant": "Modded"}})", R"({})"}) {
        auto r = cli.run({"profile_create", bad});
        EXPECT_EQ(r.exit_code, 1) << bad;
        auto out = lines(r.out);
        ASSERT_FALSE(out.empty()) << bad;
        EXPECT_TRUE(out.back()["err"].is_string()) << r.out;  // the plain text of the command layer
    }
    EXPECT_TRUE(fs::is_empty(cli.app_dir() / "profiles"));  // nothing was written
    auto r = cli.run({"profile_delete", R"({"id": "x"})"});
    EXPECT_TRUE(lines(r.out).back()["err"].is_string()) << r.out;
}

TEST(ProfilesCli, MockModeKeepsItsOwnProfiles) {
    Cli cli;
    cli.env["QELM_DEV"] = "1";
    cli.env["QELM_MOCK"] = "1";
    json::Value list = ok(cli, "profiles_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["resolved_game_dir"], (cli.app_dir() / "mock" / "instances" / "default").string());
    ok(cli, "profile_create", args({{"input", json::parse(R"({"name": "Mock"})").value()}}));
    EXPECT_TRUE(fs::exists(cli.app_dir() / "mock" / "profiles" / "default.json"));
    EXPECT_FALSE(fs::exists(cli.app_dir() / "profiles" / "default.json"));
}

// Mock mode's folders are the launcher's own as the real ones are: a file standing where one
// belongs stops no change, and is kept aside ("<name>.bad-{unix}") as the folder is made.
TEST(ProfilesCli, AFileWhereAMockFolderBelongsStopsNoChangeAndIsKept) {
    for (const char* place : {"mock", "mock/profiles", "mock/instances"}) {
        SCOPED_TRACE(place);
        Cli cli;
        cli.env["QELM_DEV"] = "1";
        cli.env["QELM_MOCK"] = "1";
        const fs::path at = cli.app_dir() / place;
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "the player's";
        const fs::path package = cli.dir.write("drop/keep.qelmm", mod_package("keep", "1.0"));
        ok(cli, "profile_update", args({{"id", "default"}, {"input", args({{"name", "Edited"}})}}));
        ok(cli, "profile_create", args({{"input", args({{"name", "Another"}})}}));
        ok(cli, "mod_import", args({{"profile_id", "default"}, {"path", package.string()}}));
        EXPECT_EQ(ok(cli, "profiles_list")[0]["name"], "Edited");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(at.parent_path()))
            if (e.path().filename().native().starts_with(at.filename().native() + ".bad-"))
                kept.push_back(TempDir::read(e.path()));
        EXPECT_EQ(kept, std::vector<std::string>{"the player's"});
    }
}

}  // namespace
}  // namespace qelm::test
