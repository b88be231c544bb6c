/*
 * Tests the index of installed builds: write_installed_index writes its JSON with keys in byte
 * order and each build's fields in a fixed order, and from_json reads it back strictly while
 * skipping unknown keys. Builds are filed under keys made by build_key and index_key, so a mock
 * build and a real one of the same channel are kept side by side and each mode sees only its own.
 * A missing file loads as an empty index and a damaged one is reported. The next save sets the
 * damaged file aside and starts a fresh index.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "records/builds/index.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "workflows/installer/channel.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

// A complete build with one manifest file and no java or server_jar. Only channel and the dir
// derived from it differ between calls, so a round trip of several samples covers every field they
// set.
installer::InstalledBuild sample(std::string channel) {
    installer::InstalledBuild b;
    b.channel = channel;
    b.version = "1.4.0";
    b.minecraft_version = "26.3";
    b.asset_index = "26";
    b.dir = "/data/builds/" + channel;
    b.executable = "qelm";
    b.resources_dir = "/data/shared/versions/26.3/resources";
    b.files = {installer::ManifestFile{"qelm", 12, "00ff", "https://cdn.example/qelm", true}};
    b.installed_at = 1740819900;
    return b;
}

TEST(InstalledIndex, WritesKeysInByteOrderAndFieldsInTheirOrder) {
    TempDir d;
    installer::InstalledIndex index;
    index.channels["stable@26.3"] = sample("stable");
    auto bare = sample("stable");
    bare.java = "/data/shared/runtimes/java";
    bare.server_jar = "/data/shared/servers/server.jar";
    bare.files.clear();
    index.channels["stable"] = bare;
    fs::path file = d / "nested" / "installed.json";
    ASSERT_TRUE(installer::write_installed_index(file, index));
    // The write creates the missing nested folder itself and must leave no installed.json.tmp
    // beside the file.
    EXPECT_FALSE(fs::exists(d / "nested" / "installed.json.tmp"));
    // Absent optional paths are written as null rather than left out, an empty file list as [],
    // and mock is written even when false.
    EXPECT_EQ(TempDir::read(file), R"({
  "channels": {
    "stable": {
      "channel": "stable",
      "version": "1.4.0",
      "minecraft_version": "26.3",
      "asset_index": "26",
      "dir": "/data/builds/stable",
      "executable": "qelm",
      "resources_dir": "/data/shared/versions/26.3/resources",
      "files": [],
      "installed_at": 1740819900,
      "mock": false,
      "java": "/data/shared/runtimes/java",
      "server_jar": "/data/shared/servers/server.jar"
    },
    "stable@26.3": {
      "channel": "stable",
      "version": "1.4.0",
      "minecraft_version": "26.3",
      "asset_index": "26",
      "dir": "/data/builds/stable",
      "executable": "qelm",
      "resources_dir": "/data/shared/versions/26.3/resources",
      "files": [
        {
          "path": "qelm",
          "size": 12,
          "sha256": "00ff",
          "url": "https://cdn.example/qelm",
          "executable": true
        }
      ],
      "installed_at": 1740819900,
      "mock": false,
      "java": null,
      "server_jar": null
    }
  }
})");
    // Reading the text back must give an equal index, so every field the writer emits is one the
    // reader accepts.
    auto back = installer::InstalledIndex::from_json(TempDir::read(file));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, index);

    // An index with no channels still writes the channels key, as an empty object in the same
    // layout.
    installer::InstalledIndex empty;
    ASSERT_TRUE(installer::write_installed_index(file, empty));
    EXPECT_EQ(TempDir::read(file), "{\n  \"channels\": {}\n}");
}

TEST(InstalledIndex, ReadsStrictlyButSkipsUnknownKeys) {
    // Holds every field the reader requires. files, mock, java and server_jar are left out, so
    // they must take their defaults.
    const std::string build = R"({"channel":"s","version":"1","minecraft_version":"m","asset_index":"a","dir":"/d",)"
                              R"("executable":"e","resources_dir":"/r","installed_at":1)";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown keys are skipped at the top and inside a build, and null is accepted for the
    // optional paths. A key repeated at any of the three levels is refused, as are a build lacking
    // required fields, a number for java, an array for channels, a non-object top and text after
    // the JSON.
    const Case cases[] = {
        {"{}", true},
        {R"({"channels": {}, "other": [1]})", true},
        {R"({"channels": {"k": )" + build + R"(, "extra": {"x": 1}}}})", true},
        {R"({"channels": {"k": )" + build + R"(, "java": null, "server_jar": null}}})", true},
        {R"({"channels": {"k": )" + build + R"(}, "channels": {}})", false},
        {R"({"channels": {"k": )" + build + R"(}, "k": )" + build + R"(}}})", false},
        {R"({"channels": {"k": )" + build + R"(, "version": "2"}}})", false},
        {R"({"channels": {"k": {"channel":"s"}}})", false},
        {R"({"channels": {"k": )" + build + R"(, "java": 5}}})", false},
        {R"({"channels": []})", false},
        {"[]", false},
        {"{} trailing", false},
    };
    // Only success or failure is compared; the error text is not part of these cases.
    for (const Case& c : cases) EXPECT_EQ(installer::InstalledIndex::from_json(c.text).has_value(), c.ok) << c.text;

    auto one = installer::InstalledIndex::from_json(R"({"channels": {"k": )" + build + "}}}");
    ASSERT_TRUE(one);
    const auto& b = one->channels.at("k");
    EXPECT_TRUE(b.files.empty());
    EXPECT_FALSE(b.mock);
    EXPECT_EQ(b.java, std::nullopt);
    EXPECT_EQ(b.server_jar, std::nullopt);
}

TEST(InstalledIndex, APathThatIsNotUtf8IsNotWrittenAndTheOldFileStays) {
    TempDir d;
    fs::path file = d / "installed.json";
    d.write("installed.json", "old");
    installer::InstalledIndex index;
    auto b = sample("stable");
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. The whole index must be refused as an
    // internal error, before anything replaces the old file.
    b.dir = std::string("/data/\xff\xfe");
    index.channels["stable"] = b;
    auto r = installer::write_installed_index(file, index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    EXPECT_EQ(r.error().text(), "malformed data: path contains invalid UTF-8 characters");
    EXPECT_EQ(TempDir::read(file), "old");
}

TEST(InstalledIndex, AMissingFileIsEmptyAndADamagedOneIsReported) {
    TempDir d;
    // Takes the data root and reads installed.json inside it. A missing file is not an error.
    auto missing = installer::load_installed_index(d.path());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->channels.empty());
    d.write("installed.json", "{broken");
    auto damaged = installer::load_installed_index(d.path());
    ASSERT_FALSE(damaged);
    // Only the prefix is checked, because the parser's detail after it may vary.
    EXPECT_TRUE(damaged.error().text().starts_with("malformed data: ")) << damaged.error().text();
    installer::InstalledIndex index;
    index.channels["beta"] = sample("beta");
    ASSERT_TRUE(installer::write_installed_index(d / "installed.json", index));
    EXPECT_EQ(installer::load_installed_index(d.path()), index);
}

// build_key joins channel and version with @ unless the version is empty or absent. index_key
// prefixes mock: for mock builds, so the same key can hold one build of each kind.
TEST(InstalledIndex, Keys) {
    EXPECT_EQ(installer::build_key("stable", "26.3"), "stable@26.3");
    EXPECT_EQ(installer::build_key("stable", ""), "stable");
    EXPECT_EQ(installer::build_key("beta", std::nullopt), "beta");
    EXPECT_EQ(installer::index_key("stable@26.3", true), "mock:stable@26.3");
    EXPECT_EQ(installer::index_key("stable@26.3", false), "stable@26.3");
}

TEST(InstalledIndex, MockAndRealBuildsAreInvisibleToEachOthersMode) {
    TestApp app;
    auto st = app.start().value();
    const fs::path root = st->paths.data_root;
    auto real = sample("stable");
    auto simulated = sample("stable");
    simulated.version = "0.3.0";
    simulated.mock = true;
    ASSERT_TRUE(installer::save_installed_build(root, "stable@26.3", real, {}));
    ASSERT_TRUE(installer::save_installed_build(root, "stable@26.3", simulated, {}));
    ASSERT_TRUE(installer::save_installed_build(root, "beta", sample("beta"), {}));
    EXPECT_EQ(installer::take_installed_build(*st, "stable@26.3"), real);
    EXPECT_EQ(installer::take_installed_build(*st, "stable"), std::nullopt);
    st->api->set_mock_mode(true);
    EXPECT_EQ(installer::take_installed_build(*st, "stable@26.3"), simulated);
    // beta was saved only as a real build, so mock mode does not see it.
    EXPECT_EQ(installer::take_installed_build(*st, "beta"), std::nullopt);
    st->api->set_mock_mode(false);

    auto newer = real;
    newer.version = "1.5.0";
    // Saving again replaces only the real entry. The mock entry under its prefixed key is
    // untouched, so the count stays at three.
    ASSERT_TRUE(installer::save_installed_build(root, "stable@26.3", newer, {}));
    auto index = installer::load_installed_index(root).value();
    EXPECT_EQ(index.channels.size(), 3u);
    EXPECT_EQ(index.channels.at("stable@26.3"), newer);
    EXPECT_EQ(index.channels.at("mock:stable@26.3"), simulated);
}

TEST(InstalledIndex, ADamagedFileIsKeptAsideAtTheNextSave) {
    TestApp app;
    auto st = app.start().value();
    const fs::path root = st->paths.data_root;
    fs::create_directories(root);
    // Valid JSON, but the build lacks required fields, so the index counts as damaged rather than
    // empty.
    const std::string damaged = R"({"channels": {"stable": {"channel": "stable"}}})";
    std::ofstream(root / "installed.json") << damaged;
    EXPECT_EQ(installer::take_installed_build(*st, "stable"), std::nullopt);
    EXPECT_EQ(TempDir::read(root / "installed.json"), damaged);  // looking changes nothing

    // Saving sets the damaged file aside under a name starting installed.json.bad- and writes a
    // new index that holds only the saved build.
    ASSERT_TRUE(installer::save_installed_build(root, "beta", sample("beta"), {}));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().starts_with("installed.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(TempDir::read(aside[0]), damaged);
    auto fresh = installer::load_installed_index(root).value();
    ASSERT_EQ(fresh.channels.size(), 1u);
    EXPECT_EQ(fresh.channels.at("beta"), sample("beta"));
    EXPECT_EQ(installer::take_installed_build(*st, "beta"), sample("beta"));
}

}  // namespace
}  // namespace qelm::test
