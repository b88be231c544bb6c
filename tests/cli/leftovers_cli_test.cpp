// qelm-cli as a process against what a damaged or interrupted earlier run leaves behind: a
// news cache that is a pipe or a device, a data-folder move killed half-way, and the temporary
// files of JSON writes killed before their end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli/cli_home.hpp"
#include "platform/files.hpp"
#include "records/datadir/folder.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/fake_service.hpp"
#include "support/held_lock.hpp"
#include "support/sanitized.hpp"

namespace qelm::test {
namespace {

namespace fs = std::filesystem;

TEST(OfflineNews, ACacheThatIsAPipeOrADeviceGivesTheUsualOfflineAnswer) {
    Cli cli;
    cli.env["QELM_API_BASE"] = fmt::format("http://127.0.0.1:{}", closed_port());
    ASSERT_EQ(cli.run({"app_info"}).exit_code, 0);
    fs::path cache = cli.dir / "bin" / "QelmClient-data" / "cache" / "news.json";

    auto offline = [&] {
        auto r = cli.run({"news_get"});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        auto out = lines(r.out);
        EXPECT_EQ(out.size(), 1u) << r.out;
        return out.empty() ? json::Value() : out[0]["err"]["kind"];
    };
    // No cache yet, a pipe nobody writes to, an endless device: each the fetch's own failure.
    EXPECT_EQ(offline(), "network");
    ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
    EXPECT_EQ(offline(), "network");
    fs::remove(cache);
    fs::create_symlink("/dev/zero", cache);
    EXPECT_EQ(offline(), "network");
    EXPECT_TRUE(fs::is_symlink(cache));  // left as it was

    // A whole copy is answered as cached.
    fs::remove(cache);
    cli.dir.write("bin/QelmClient-data/cache/news.json", R"({"items":[],"cached":false,"fetched_at":9})");
    auto r = cli.run({"news_get"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":{\"items\":[],\"cached\":true,\"fetched_at\":9}}\n");
}

// The offline copy of the news may be as long as an answer, and no longer: a whole copy padded
// to the cap is answered as cached, and one byte more is a damaged copy, which gives the
// fetch's own failure; neither is held in memory on the way.
TEST(OfflineNews, ACopyPastTheCapOfAnAnswerIsDamaged) {
    Cli cli;
    cli.env["QELM_API_BASE"] = fmt::format("http://127.0.0.1:{}", closed_port());
    ASSERT_EQ(cli.run({"app_info"}).exit_code, 0);
    const std::string feed = R"({"items":[{"id":"a","title":"t"}],"cached":false,"fetched_at":9})";
    std::vector<std::uint64_t> peaks;
    for (const std::uint64_t size : {files::max_document_bytes, files::max_document_bytes + 1}) {
        SCOPED_TRACE(size);
        cli.dir.write("bin/QelmClient-data/cache/news.json", feed + std::string(size - feed.size(), ' '));
        auto r = cli.run_measured({"news_get"}, peaks.emplace_back());
        auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << r.out << r.err;
        if (size == files::max_document_bytes) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(out[0]["ok"]["cached"], true);
            EXPECT_EQ(out[0]["ok"]["items"][0]["id"], "a");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(out[0]["err"]["kind"], "network");
        }
    }
    QELM_SKIP_MEMORY_BOUND_UNDER_SANITIZERS();
    for (std::uint64_t peak : peaks)
        EXPECT_LE(peak, std::uint64_t{100} << 20) << "peak memory " << (peak >> 20) << " MiB";
}

TEST(DataFolderMove, AMoveKilledBeforeItsSwitchLeavesNoCopyAtTheNextStartAndCanBeRetried) {
    Cli cli;
    ASSERT_EQ(cli.run({"app_info"}).exit_code, 0);
    fs::path old_root = cli.dir / "bin" / "QelmClient-data";
    fs::path target = cli.dir / "disk" / "Qelm Data";
    // Enough small files that the copy takes a while.
    std::string body(16 << 10, 'q');
    for (int i = 0; i < 3000; ++i)
        cli.dir.write(fmt::format("bin/QelmClient-data/shared/assets/objects/{:02x}/{:05}", i % 256, i),
                      body + std::to_string(i));
    cli.dir.write("bin/QelmClient-data/builds/stable/qelm", "client");

    {
        std::string script =
            cli.dir
                .write("move.jsonl",
                       json::write(json::Value{{"cmd", "data_dir_move"}, {"args", {{"path", target.string()}}}}) +
                           "\n{\"sleep_ms\": 600000}\n")
                .string();
        Running move({cli.exe.string(), "--script", script}, cli.env);
        ASSERT_GT(move.pid, 0);
        // Killed as soon as copying has begun.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(target / datadir::move_marker) || !fs::exists(target / "shared")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the move never started copying";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        move.kill();
    }
    // Killed before the switch: the old folder is in use and whole, and the next start took
    // the copy back, its note too.
    EXPECT_TRUE(fs::exists(cli.app_dir() / datadir::move_note));
    auto info = lines(cli.run({"data_dir_info"}).out).at(0)["ok"];
    ASSERT_EQ(info["path"], old_root.string()) << "the move finished before it was killed";
    EXPECT_FALSE(fs::exists(target)) << "a copy was left at the target";
    EXPECT_FALSE(fs::exists(cli.dir / "disk"));  // made by the move too, and empty
    EXPECT_FALSE(fs::exists(cli.app_dir() / datadir::move_note));
    EXPECT_EQ(TempDir::read(old_root / "builds/stable/qelm"), "client");

    // The same folder is accepted again, and the retried move completes.
    auto valid = lines(cli.run({"data_dir_validate", json::write(json::Value{{"path", target.string()}})}).out).at(0);
    EXPECT_EQ(valid["ok"]["path"], target.string()) << json::write(valid);
    std::string retry =
        json::write(json::Value{{"cmd", "data_dir_move"}, {"args", {{"path", target.string()}}}}) + "\n" +
        json::write(
            json::Value{{"wait_event", "datadir://progress"}, {"where", {{"phase", "done"}}}, {"timeout_ms", 120000}}) +
        "\n";
    auto r = cli.run({"--script", "-"}, retry);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    EXPECT_EQ(lines(cli.run({"data_dir_info"}).out).at(0)["ok"]["path"], target.string());
    EXPECT_FALSE(fs::exists(target / datadir::move_marker));
    EXPECT_FALSE(fs::exists(old_root));
    EXPECT_EQ(TempDir::read(target / "builds/stable/qelm"), "client");
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(TempDir::read(target / fmt::format("shared/assets/objects/{:02x}/{:05}", i % 256, i)),
                  body + std::to_string(i));
}

// The temporary files of JSON writes killed before their rename, in the folders no lock's take
// sweeps, are gone after the next start; one that a write under way in another process holds,
// and files merely named alike, stay.
TEST(Leftovers, AKilledWritesTemporaryFileGoesAtTheNextStartAndALiveOneStays) {
    Cli cli;
    ASSERT_EQ(cli.run({"app_info"}).exit_code, 0);
    const fs::path app = cli.app_dir();
    const fs::path cache = cli.dir / "bin" / "QelmClient-data" / "cache";
    // Made as the writer makes them; nobody holds their locks, as a killed writer's lock went with it.
    std::vector<fs::path> killed;
    for (const auto& [folder, stem] :
         {std::pair{app, "settings"}, std::pair{app, "accounts"}, std::pair{app, "data_location"},
          std::pair{cache, "news"}, std::pair{cache, "news-mock"}}) {
        killed.push_back(folder / fsutil::temporary_name.make(stem));
        std::ofstream(killed.back()) << "{\"half";
    }
    const fs::path live_settings = app / fsutil::temporary_name.make("settings");
    const fs::path live_news = cache / fsutil::temporary_name.make("news");
    HeldLock settings_writer(live_settings), news_writer(live_news);
    const fs::path alike[] = {app / "backup0123456789abcdef.json.tmp", app / "settings.json.tmp",
                              app / "settings.0123456789ABCDEF.json.tmp", cache / "news.0123456789abcdef.tmp"};
    for (const auto& file : alike) std::ofstream(file) << "{}";

    auto r = cli.run({"app_info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& file : killed) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : {live_settings, live_news}) EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& file : alike) EXPECT_TRUE(fs::exists(file)) << file;
}

}  // namespace
}  // namespace qelm::test
