#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fsutil/fsutil.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace qelm::fsutil {
namespace {

using test::TempDir;

TEST(Time, Rfc3339AtTheEdges) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {86399, "1970-01-01T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},  {4102444799, "2099-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
        {1709164800, "2024-02-29T00:00:00Z"}, {4107542400, "2100-03-01T00:00:00Z"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_rfc3339(secs), text);
}

TEST(Time, ClockBefore1970CountsAsZero) {
    using namespace std::chrono;
    EXPECT_EQ(unix_seconds(system_clock::time_point{} - hours(24)), 0u);
    EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1u);
    EXPECT_GE(current_year(), 2026);
}

TEST(Hash, DigestsOfEmptyExactMultipleAndOddSizes) {
    TempDir dir;
    auto empty = dir.write("empty", "");
    EXPECT_EQ(hash_file(empty, HashKind::Sha1).value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hash_file(empty, HashKind::Sha256).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (std::size_t size : {std::size_t(2) << 20, (std::size_t(1) << 20) + 7}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 % 251);
        auto p = dir.write("f", data);
        EXPECT_EQ(hash_file(p, HashKind::Sha256).value(), crypto::sha256_hex(data));
        EXPECT_EQ(hash_file(p, HashKind::Sha1).value(), crypto::sha1_hex(data));
    }
}

TEST(Hash, ComparisonIgnoresCaseButNotLength) {
    TempDir dir;
    auto p = dir.write("abc", "abc");
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    std::string upper = sha1;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(file_matches_hash(p, {HashKind::Sha1, upper}).value());
    EXPECT_FALSE(file_matches_hash(p, {HashKind::Sha1, sha1.substr(1)}).value());
    EXPECT_FALSE(file_matches_hash(p, {HashKind::Sha256, sha1}).value());
    auto missing = file_matches_hash(dir / "missing", {HashKind::Sha1, sha1});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::io);
}

TEST(AtomicWrite, WritesPrettyJsonThroughTheTemporaryName) {
    TempDir dir;
    auto target = dir / "a/b/settings.json";
    EXPECT_EQ(temp_path_for(target), dir / "a/b/settings.json.tmp");
    EXPECT_EQ(temp_path_for(dir / "data_location.json"), dir / "data_location.json.tmp");
    json::Value v = json::Value::object();
    v["z"] = 1;
    v["a"] = json::Value::object();
    ASSERT_TRUE(write_json_atomic(target, v));
    EXPECT_EQ(TempDir::read(target), "{\n  \"z\": 1,\n  \"a\": {}\n}");
    EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
}

TEST(AtomicWrite, FailedRenameLeavesTheOldFileIntact) {
    TempDir dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 1}}));
    // A folder standing where the target is makes the rename fail (this works as root too).
    auto blocked = dir / "blocked.json";
    std::filesystem::create_directories(blocked / "child");
    auto r = write_json_atomic(blocked, json::Value{{"v", 2}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "child"));
    EXPECT_EQ(TempDir::read(temp_path_for(blocked)), "{\n  \"v\": 2\n}");
    EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 1\n}");
}

TEST(AtomicWrite, UnwritableParentIsAnIoError) {
    TempDir dir;
    dir.write("file", "x");
    auto r = write_json_atomic(dir / "file/settings.json", json::Value::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
}

TEST(Extension, LastDotUnlessItIsTheOnlyLeadingOne) {
    struct Case { const char* name; std::optional<std::string_view> ext; };
    const Case cases[] = {
        {"a.json", "json"}, {".json", std::nullopt}, {"..json", "json"}, {"a.json.tmp", "tmp"},
        {"noext", std::nullopt}, {"a.", ""}, {".qelm-launcher.json", "json"}, {"x.QELMM", "QELMM"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
    EXPECT_TRUE(has_extension("/p/mods/x.qelmm", "qelmm"));
    EXPECT_FALSE(has_extension("/p/mods/x.qelmm.part", "qelmm"));
    EXPECT_FALSE(has_extension("/p/mods/.qelmm", "qelmm"));
}

TEST(ReadFile, OnlyRegularFilesWithinTheirLimit) {
    TempDir dir;
    auto f = dir.write("f", "hello");
    EXPECT_EQ(*read_file(f), "hello");
    EXPECT_EQ(*read_file(f, 5), "hello");
    EXPECT_EQ(read_file(f, 4).error(), AppError::io("file too large"));
    EXPECT_EQ(read_file(dir.path()).error().kind(), AppError::Kind::io);
    EXPECT_EQ(read_file(dir / "missing").error().kind(), AppError::Kind::io);
    // A pipe would block a plain read for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file(dir / "fifo").error(), AppError::io("not a regular file"));
}

}  // namespace
}  // namespace qelm::fsutil
