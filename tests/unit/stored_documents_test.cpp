// Every stored document the launcher reads has a cap that its records call for, and reading one
// at its cap costs about the memory of what it holds: each is read here by the launcher's own
// reader in a process of its own, whose peak memory the test reads.
#include <gtest/gtest.h>

#include <sstream>

#include "core/build_config.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/run_process.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::string what;  // "read" or "damaged"
    std::uint64_t peak = 0;  // bytes
};

Outcome read_stored(std::string_view kind, const fs::path& file) {
    auto run = test::run_process({QELM_READ_STORED, std::string(kind), file.string()}, {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    Outcome o;
    std::uint64_t kib = 0;
    std::istringstream(run.out) >> o.what >> kib;
    o.peak = kib << 10;
    return o;
}

// One long text reads up to the document's cap, or short of the reader's budget where that comes
// first (the long documents); one byte more, or a text at the cap past the budget, is damaged.
TEST(StoredDocuments, WithOneLongTextEachReadsUpToItsCapOrBudgetWithinAHundredMiB) {
    constexpr std::uint64_t small = files::max_small_document_bytes, large = files::max_document_bytes;
    EXPECT_EQ(small, 1u << 20);
    EXPECT_EQ(large, 64u << 20);
    struct Row {
        const char* kind;
        std::string file;  // beneath the row's folder
        std::uint64_t cap;
        std::string before, after;  // around the long text
    };
    test::TempDir dir;
    const fs::path home = dir / "home";
    const Row rows[] = {
        {"profile", "profiles/big.json", small, R"({"id": "big", "name": ")", R"("})"},
        {"accounts", "accounts.json", small, R"([{"uuid": "u", "name": ")", R"("}])"},
        {"settings", "settings.json", small, R"({"language": ")", R"("})"},
        {"data_location", std::string(build::app_id) + "/data_location.json", small,
         R"({"path": ")" + (home / "named-root").string() + R"(", "note": ")", R"("})"},
        {"installed", "installed.json", large, R"({"channels": {"stable": {"channel": "stable", "version": ")",
         R"(", "minecraft_version": "1.21", "asset_index": "19", "dir": "/d", "executable": "qelm",)"
         R"( "resources_dir": "/r", "installed_at": 1}}})"},
        {"mod_index", "mods/.qelm-launcher.json", large, R"({"mods": [{"id": "m", "name": ")",
         R"(", "version": "1", "file_name": "m.qelmm"}]})"},
        {"plan_journal", "mods/.qelm-launcher.plan.json", large, R"({"steps": [], "index_before": ")",
         R"(", "index_after": "x", "replaced": []})"},
        {"news", "cache/news.json", large, R"({"items": [{"id": "1", "title": "t", "body_md": ")",
         R"("}], "cached": false, "fetched_at": 1})"},
    };
    std::vector<std::pair<std::string, std::uint64_t>> peaks;
    for (const Row& row : rows) {
        std::vector<std::uint64_t> sizes = {row.cap, row.cap + 1};
        if (row.cap > json::max_tree_bytes) sizes.insert(sizes.begin(), json::max_tree_bytes - (1 << 20));
        for (const std::uint64_t size : sizes) {
            const std::string label = ::testing::PrintToString(row.kind) + ", " + std::to_string(size) + " bytes";
            SCOPED_TRACE(label);
            fs::remove_all(home);
            std::string text = row.before;
            text.append(size - row.before.size() - row.after.size(), 'q');
            text += row.after;
            const fs::path file = dir.write("home/" + row.file, text);
            text = {};

            const Outcome o = read_stored(row.kind, file);
            EXPECT_EQ(o.what, size <= row.cap && size < json::max_tree_bytes ? "read" : "damaged");
            peaks.emplace_back(label, o.peak);
        }
    }
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (const auto& [label, peak] : peaks)
        EXPECT_LE(peak, std::uint64_t{100} << 20) << label << ": peak memory " << (peak >> 20) << " MiB";
}

// A stored document within its byte cap whose tree would pass the reader's budget is damaged as
// one past its cap is, and reading it stays within about 100 MiB. Its many empty texts (each at
// least a list's slot and a text's own place, 64 bytes) in a member no reader knows: one such
// document reads at half their count.
TEST(StoredDocuments, PastTheReadersBudgetEachIsDamagedAndWithinItReads) {
    constexpr std::uint64_t past = json::max_tree_bytes / 64 + 1;
    struct Row {
        const char* kind;
        std::string file;  // beneath the row's folder
        std::uint64_t cap;
        std::string before, after;  // around the texts
    };
    test::TempDir dir;
    const fs::path home = dir / "home";
    constexpr std::uint64_t small = files::max_small_document_bytes, large = files::max_document_bytes;
    const Row rows[] = {
        {"profile", "profiles/big.json", small, R"({"id": "big", "name": "n", "x": [)", "]}"},
        {"accounts", "accounts.json", small, R"([{"uuid": "u", "name": "n", "x": [)", "]}]"},
        {"settings", "settings.json", small, R"({"language": "de", "x": [)", "]}"},
        {"data_location", std::string(build::app_id) + "/data_location.json", small,
         R"({"path": ")" + (home / "named-root").string() + R"(", "x": [)", "]}"},
        {"installed", "installed.json", large,
         R"({"channels": {"stable": {"channel": "stable", "version": "1",)"
         R"( "minecraft_version": "1.21", "asset_index": "19", "dir": "/d", "executable": "qelm",)"
         R"( "resources_dir": "/r", "installed_at": 1}}, "x": [)",
         "]}"},
        {"mod_index", "mods/.qelm-launcher.json", large,
         R"({"mods": [{"id": "m", "name": "n", "version": "1", "file_name": "m.qelmm"}], "x": [)", "]}"},
        {"plan_journal", "mods/.qelm-launcher.plan.json", large,
         R"({"steps": [], "index_before": "", "index_after": "x", "replaced": [], "x": [)", "]}"},
        {"news", "cache/news.json", large,
         R"({"items": [{"id": "1", "title": "t"}], "cached": false,)"
         R"( "fetched_at": 1, "x": [)",
         "]}"},
    };
    std::vector<std::pair<std::string, std::uint64_t>> peaks;
    for (const Row& row : rows) {
        for (const std::uint64_t texts : {past / 2, past}) {
            const std::string label = ::testing::PrintToString(row.kind) + ", " + std::to_string(texts) + " texts";
            SCOPED_TRACE(label);
            fs::remove_all(home);
            std::string text = row.before;
            for (std::uint64_t i = 0; i < texts; ++i) text += i ? R"(,"")" : R"("")";
            text += row.after;
            ASSERT_LE(text.size(), row.cap) << "the budget, not the cap, is what refuses it";
            const fs::path file = dir.write("home/" + row.file, text);
            text = {};

            const Outcome o = read_stored(row.kind, file);
            EXPECT_EQ(o.what, texts < past ? "read" : "damaged");
            peaks.emplace_back(label, o.peak);
        }
    }
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (const auto& [label, peak] : peaks)
        EXPECT_LE(peak, std::uint64_t{100} << 20) << label << ": peak memory " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace qelm
