// Crash reports: the newest one a crashed game left, and copying one for the player.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include "commands/game.hpp"
#include "state/state.hpp"
#include "support/test_app.hpp"
#include "workflows/launch/exit.hpp"

namespace qelm::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The report is the newest regular file directly in crash-reports written at or after since, and
// an older file never counts. A later folder and a symlink created now, whose own time is newest,
// must still lose to newer.txt.
TEST(CrashReport, TheNewestRegularFileSinceTheLaunchIsTheReport) {
    test::TempDir dir;
    // since lies 10 s in the past, so offsets up to +8 s stay before the present.
    auto since = fs::file_time_type::clock::now() - 10s;
    // Writes a report and moves its modification time relative to since.
    auto at = [&](const char* name, std::chrono::seconds offset) {
        auto p = dir.write(std::string("crash-reports/") + name, "x");
        fs::last_write_time(p, since + offset);
        return p;
    };
    // With no crash-reports folder the result is nullopt, not an error.
    EXPECT_EQ(find_crash_report(dir.path(), since), std::nullopt);
    at("old.txt", -5s);
    EXPECT_EQ(find_crash_report(dir.path(), since), std::nullopt);
    auto exact = at("exact.txt", 0s);
    EXPECT_EQ(find_crash_report(dir.path(), since), exact);
    auto newer = at("newer.txt", 3s);
    fs::create_directories(dir / "crash-reports" / "folder");
    fs::last_write_time(dir / "crash-reports" / "folder", since + 8s);
    fs::create_symlink(exact, dir / "crash-reports" / "link.txt");
    EXPECT_EQ(find_crash_report(dir.path(), since), newer);
}

// File times are stamped from the coarse clock, one tick behind at most: a report is the game's
// when written no earlier than the launch start less that tick, and never when older.
TEST(CrashReport, OnlyTheCoarseClocksTickBeforeTheLaunchStillCounts) {
    timespec res{};
    ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
    // Example: a resolution of 0 s and 4000000 ns gives a 4 ms tick, converted to the file clock's
    // duration for the comparisons below.
    const auto tick = std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::seconds(res.tv_sec) +
                                                                               std::chrono::nanoseconds(res.tv_nsec));
    const auto since = fs::file_time_type::clock::now();
    struct Row {
        const char* what;
        fs::file_time_type written;
        bool counts;
    };
    // Boundary rows: exactly one tick before still counts, but one nanosecond more does not.
    const Row rows[] = {
        {"at the launch start", since, true},
        {"a second after", since + 1s, true},
        {"one tick before", since - tick, true},
        {"a nanosecond more than one tick before", since - tick - 1ns, false},
        {"5 ms more than one tick before", since - tick - 5ms, false},
        {"20 ms more than one tick before", since - tick - 20ms, false},
        {"50 ms more than one tick before", since - tick - 50ms, false},
        {"five seconds before", since - 5s, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh folder per row means only one report exists at a time.
        test::TempDir dir;
        auto report = dir.write("crash-reports/crash.txt", "x");
        fs::last_write_time(report, row.written);
        // Guards the rows against a file system that would round the time and blur the
        // one-nanosecond boundary.
        ASSERT_EQ(fs::last_write_time(report), row.written) << "the file system keeps the time to the nanosecond";
        EXPECT_EQ(find_crash_report(dir.path(), since), row.counts ? std::optional(report) : std::nullopt);
    }
}

// Only regular files directly inside the default game dir's crash-reports folder are read, with
// the folder name matched case-sensitively. Nested, missing, relative and outside paths, and the
// folder itself, all get one shared refusal. A directory or fifo in an accepted place gets a file
// error naming its path.
TEST(CrashReportRead, OnlyFilesDirectlyInACrashReportsFolderOfTheLauncherAreCopied) {
    test::TestApp app;
    auto st = app.start().value();
    test::TempDir outside;
    fs::path reports = st->paths.default_game_dir / "crash-reports";
    fs::create_directories(reports / "sub");
    auto write = [](const fs::path& p, std::string content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    };
    // full.txt at exactly cap bytes is accepted; over.txt at cap + 1 bytes is refused as too
    // large.
    constexpr std::size_t cap = 4u << 20;  // 4 MiB
    write(reports / "full.txt", std::string(cap, 'a'));
    write(reports / "over.txt", std::string(cap + 1, 'a'));
    write(reports / "bytes.txt", "ok\xff");
    write(reports / "sub" / "nested.txt", "x");
    write(st->paths.default_game_dir / "Crash-Reports" / "case.txt", "x");
    write(outside / "crash-reports" / "far.txt", "x");
    // The fifo sits directly in the folder, so it passes the location check and must then be
    // refused as not a regular file.
    ASSERT_EQ(::mkfifo((reports / "fifo").c_str(), 0600), 0);

    const std::string not_a_report = "Not a crash report";
    struct Row {
        fs::path path;
        std::optional<std::string> text;  // none: refused
        std::string refusal;
    } rows[] = {
        {reports / "full.txt", std::string(cap, 'a'), ""},
        {reports / "bytes.txt", "ok\xEF\xBF\xBD", ""},
        {reports / "over.txt", std::nullopt, "Crash report is too large to copy"},
        {reports / "sub" / "nested.txt", std::nullopt, not_a_report},
        {st->paths.default_game_dir / "Crash-Reports" / "case.txt", std::nullopt, not_a_report},
        {outside / "crash-reports" / "far.txt", std::nullopt, not_a_report},
        {"/etc/passwd", std::nullopt, not_a_report},
        {reports / "missing.txt", std::nullopt, not_a_report},
        {"crash-reports", std::nullopt, not_a_report},
        {reports, std::nullopt, not_a_report},
        {reports / "sub", std::nullopt, "File error: " + (reports / "sub").native() + ": Is a directory"},
        {reports / "fifo", std::nullopt, "File error: " + (reports / "fifo").native() + ": not a regular file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.string());
        auto got = commands::game::crash_report_read(*st, r.path.string());
        // Rows with text must succeed with exactly those bytes; the others must fail with exactly
        // the displayed refusal.
        if (r.text) {
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(*got, *r.text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), r.refusal);
        }
    }
}

}  // namespace
}  // namespace qelm::launch
