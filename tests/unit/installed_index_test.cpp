#include <gtest/gtest.h>

#include "installer/index.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_FALSE(fs::exists(d / "nested" / "installed.json.tmp"));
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
    auto back = installer::InstalledIndex::read(TempDir::read(file));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, index);

    installer::InstalledIndex empty;
    ASSERT_TRUE(installer::write_installed_index(file, empty));
    EXPECT_EQ(TempDir::read(file), "{\n  \"channels\": {}\n}");
}

TEST(InstalledIndex, ReadsStrictlyButSkipsUnknownKeys) {
    const std::string build = R"({"channel":"s","version":"1","minecraft_version":"m","asset_index":"a","dir":"/d",)"
                              R"("executable":"e","resources_dir":"/r","installed_at":1)";
    struct Case {
        std::string text;
        bool ok;
    };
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
    for (const Case& c : cases) EXPECT_EQ(installer::InstalledIndex::read(c.text).has_value(), c.ok) << c.text;

    auto one = installer::InstalledIndex::read(R"({"channels": {"k": )" + build + "}}}");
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
    b.dir = std::string("/data/\xff\xfe");
    index.channels["stable"] = b;
    auto r = installer::write_installed_index(file, index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::internal);
    EXPECT_EQ(r.error().text(), "malformed data: path contains invalid UTF-8 characters");
    EXPECT_EQ(TempDir::read(file), "old");
}

TEST(InstalledIndex, LoadingNeverFails) {
    TempDir d;
    EXPECT_TRUE(installer::load_installed_index(d.path()).channels.empty());
    d.write("installed.json", "{broken");
    EXPECT_TRUE(installer::load_installed_index(d.path()).channels.empty());
    installer::InstalledIndex index;
    index.channels["beta"] = sample("beta");
    ASSERT_TRUE(installer::write_installed_index(d / "installed.json", index));
    EXPECT_EQ(installer::load_installed_index(d.path()), index);
}

}  // namespace
}  // namespace qelm::test
