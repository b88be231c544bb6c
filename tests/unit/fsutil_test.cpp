#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"

// TEST ONLY: this test program's own fsync and renameat, which the launcher's code linked into
// it calls in place of the C library's. They work as the system's do, except that a thread that
// armed one sees its next calls fail as a disk that could not keep the bytes would make them fail.
namespace {
thread_local int failing_fsyncs = 0;
thread_local int failing_renames = 0;
// Set in a child process that stands for a writer killed before its rename: its sync says
// so on this pipe and then waits to be killed.
int stalling_fsync_pipe = -1;
}  // namespace

extern "C" int fsync(int fd) {
    if (stalling_fsync_pipe >= 0) {
        (void)!::write(stalling_fsync_pipe, "s", 1);
        for (;;) ::pause();
    }
    if (failing_fsyncs > 0) {
        --failing_fsyncs;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (failing_renames > 0) {
        --failing_renames;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to));
}

namespace qelm::fsutil {
namespace {

using test::TempDir;

TEST(Time, Rfc3339AtTheEdges) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {1709164800, "2024-02-29T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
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
    // Only the whole digest matches: a part of it, nothing at all or more than it never does.
    const std::string expected[] = {"", "a", sha1.substr(0, 39), sha1.substr(0, 20), sha1 + "0", upper + "A"};
    for (const std::string& e : expected) {
        SCOPED_TRACE(e);
        EXPECT_FALSE(digest_matches(sha1, e));
        EXPECT_FALSE(file_matches_hash(p, {HashKind::Sha1, e}).value());
    }
    EXPECT_TRUE(digest_matches(sha1, upper));
    // Every digit counts, the first and the last too, in either case.
    for (const std::size_t at : {std::size_t{0}, std::size_t{20}, sha1.size() - 1}) {
        for (const std::string& digest : {sha1, upper}) {
            std::string other = digest;
            other[at] = other[at] == '0' ? '1' : '0';
            SCOPED_TRACE(other);
            EXPECT_FALSE(digest_matches(sha1, other));
            EXPECT_FALSE(file_matches_hash(p, {HashKind::Sha1, other}).value());
        }
    }
    auto missing = file_matches_hash(dir / "missing", {HashKind::Sha1, sha1});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::io);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

TEST(AtomicWrite, WritesPrettyJsonAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "a/b/settings.json";
    json::Value v = json::Value::object();
    v["z"] = 1;
    v["a"] = json::Value::object();
    ASSERT_TRUE(write_json_atomic(target, v, fsutil::max_document_bytes));
    EXPECT_EQ(TempDir::read(target), "{\n  \"z\": 1,\n  \"a\": {}\n}");
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailedRenameLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 1}}, fsutil::max_document_bytes));
    failing_renames = 1;
    auto r = write_json_atomic(target, json::Value{{"v", 2}}, fsutil::max_document_bytes);
    const int left = failing_renames;
    failing_renames = 0;
    EXPECT_EQ(left, 0) << "the save never renamed its file";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "File error: " + target.native() + ": Input/output error");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 1\n}");
}

// A writer never stores what its reader would not take back, which would count as damaged, be
// set aside and written again by every later change: a document longer than its reader's cap,
// one whose tree would pass a reading's budget, one nested deeper than a reading goes. Each is
// refused with nothing written; one of exactly the cap is stored.
TEST(AtomicWrite, NeverStoresWhatItsReaderWouldNotTakeBack) {
    TempDir dir;
    const auto target = dir / "doc.json";
    ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 1}}, max_small_document_bytes));
    json::Value empties = json::Value::array();  // about 2 MB of text, a reading of them about 25 MiB
    for (int i = 0; i < 400000; ++i) empties.push_back(json::Value::array());
    json::Value deep = json::Value::array();
    for (std::size_t i = 0; i < json::max_nesting; ++i) deep = json::Value::array({std::move(deep)});
    const std::tuple<const char*, json::Value, std::uint64_t> rows[] = {
        {"longer than its cap", json::Value(std::string(max_small_document_bytes - 1, 'x')), max_small_document_bytes},
        {"past a reading's budget", empties, max_document_bytes},
        {"deeper than a reading goes", deep, max_document_bytes},
    };
    for (const auto& [what, value, cap] : rows) {
        SCOPED_TRACE(what);
        EXPECT_EQ(test::error_of(write_json_atomic(target, value, cap)),
                  AppError::invalid("Not saved: doc.json would be larger than the launcher can read back"));
        EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 1\n}");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
    }
    ASSERT_TRUE(write_json_atomic(target, json::Value(std::string(max_small_document_bytes - 2, 'x')),
                                  max_small_document_bytes));
    EXPECT_EQ(std::filesystem::file_size(target), max_small_document_bytes);
}

// The document is on the disk before it replaces the old one: when the sync fails, the save
// fails and the old document stays, with nothing left beside it.
TEST(AtomicWrite, AFailedSyncFailsTheSaveAndKeepsTheOldFile) {
    TempDir dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 1}}, fsutil::max_document_bytes));
    failing_fsyncs = 1;
    auto r = write_json_atomic(target, json::Value{{"v", 2}}, fsutil::max_document_bytes);
    const int left = failing_fsyncs;
    failing_fsyncs = 0;
    EXPECT_EQ(left, 0) << "the save never synced its file";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "File error: " + target.native() + ": Input/output error");
    EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 1\n}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    // The next save goes through.
    ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 3}}, fsutil::max_document_bytes));
    EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 3\n}");
}

TEST(AtomicWrite, ALinkAtTheOldTemporaryNameIsNeverWrittenThrough) {
    TempDir dir;
    auto outside = dir.write("outside/secret.txt", "keep me");
    std::filesystem::create_directories(dir / "app");
    for (const char* name : {"settings.json", "accounts.json", "default.json"}) {
        SCOPED_TRACE(name);
        auto target = dir / "app" / name;
        std::filesystem::path link = target;
        link += ".tmp";
        std::filesystem::create_symlink(outside, link);
        ASSERT_TRUE(write_json_atomic(target, json::Value{{"v", 1}}, fsutil::max_document_bytes));
        EXPECT_EQ(TempDir::read(outside), "keep me");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_FALSE(std::filesystem::is_symlink(target));
        EXPECT_EQ(TempDir::read(target), "{\n  \"v\": 1\n}");
    }
}

TEST(AtomicWrite, OverlappingWritesOfOneFileNeverTearIt) {
    TempDir dir;
    auto target = dir / "p.json";
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    // A reader that must only ever see a whole document (or none yet).
    std::thread reader([&] {
        while (!stop) {
            auto text = read_file(target);
            if (text && !json::parse(*text)) failed = true;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            json::Value v = json::Value::object();
            v["writer"] = t;
            v["pad"] = std::string(static_cast<std::size_t>(1000 * (t + 1)), 'x');
            for (int i = 0; i < 50; ++i)
                if (!write_json_atomic(target, v, fsutil::max_document_bytes)) failed = true;
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(json::parse(TempDir::read(target)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p.json"});
}

// A writer of another process, its temporary file written but not yet renamed: its file stays
// while it lives and goes once it is killed.
TEST(AtomicWrite, AKilledWritersTemporaryFileIsSweptAndALiveOnesIsNot) {
    TempDir dir;
    const auto folder = dir / "app";
    std::filesystem::create_directories(folder);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        stalling_fsync_pipe = pipe_fds[1];
        (void)write_json_atomic(folder / "settings.json", json::Value{{"v", 1}}, fsutil::max_document_bytes);
        ::_exit(1);
    }
    ::close(pipe_fds[1]);
    char said = 0;
    const bool stalled = ::read(pipe_fds[0], &said, 1) == 1;
    ::close(pipe_fds[0]);
    auto kill_writer = [&] {
        ::kill(writer, SIGKILL);
        while (::waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {}
    };
    if (!stalled) kill_writer();
    ASSERT_TRUE(stalled) << "the writer never reached its sync";

    const auto written = names_in(folder);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(is_temporary_name(written[0])) << written[0];
    remove_abandoned(folder, is_temporary_name);
    EXPECT_EQ(names_in(folder), written) << "a live write was taken";

    kill_writer();
    remove_abandoned(folder, is_temporary_name);
    EXPECT_TRUE(names_in(folder).empty());
}

// A sweep takes exactly the names the writer makes: a file a player or another program named
// alike stays, whatever is missing from its name.
TEST(AtomicWrite, ASweepTakesOnlyTheNamesTheWriterMakes) {
    TempDir dir;
    const std::pair<std::string, bool> rows[] = {
        {temporary_name.make("settings"), true},
        {"accounts.0123456789abcdef.json.tmp", true},
        {".qelm-launcher.0123456789abcdef.json.tmp", true},
        {"backup0123456789abcdef.json.tmp", false},  // no "." before the digits
        {".0123456789abcdef.json.tmp", false},  // no name before them
        {"settings.0123456789ABCDEF.json.tmp", false},  // the writer writes lower-case digits only
        {"settings.0123456789abcdeg.json.tmp", false},
        {"settings.0123456789abcde.json.tmp", false},  // one digit short
        {"settings.0123456789abcdef0.json.tmp", false},  // one too many
        {"settings.json.tmp", false},
        {"settings.0123456789abcdef.json.tmp.bak", false},
        {"settings.0123456789abcdef.json", false},
        {"settings.0123456789abcdef.tmp", false},
    };
    for (const auto& [name, ours] : rows) dir.write("app/" + name, "{}");
    remove_abandoned(dir / "app", is_temporary_name);
    for (const auto& [name, ours] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::filesystem::exists(dir / "app" / name), !ours);
    }
}

TEST(MoveAside, KeepsTheBytesUnderABadNameAndNeverOverAnEarlierCopy) {
    TempDir dir;
    auto file = dir.write("settings.json", "{broken");
    auto first = move_aside(file).value();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->filename().string().starts_with("settings.json.bad-"));
    EXPECT_EQ(TempDir::read(*first), "{broken");
    dir.write("settings.json", "second");
    auto second = move_aside(file).value();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(TempDir::read(*first), "{broken");
    EXPECT_EQ(TempDir::read(*second), "second");
    EXPECT_FALSE(std::filesystem::exists(file));
    // Nothing there, or a folder: nothing is moved, unless folders are asked for.
    EXPECT_FALSE(move_aside(file).value());
    std::filesystem::create_directories(dir / "folder.json" / "child");
    EXPECT_FALSE(move_aside(dir / "folder.json").value());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.json"));
    auto folder = move_aside(dir / "folder.json", Folders::move).value();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->filename().string().starts_with("folder.json.bad-"));
    EXPECT_TRUE(std::filesystem::is_directory(*folder / "child"));
    EXPECT_FALSE(std::filesystem::exists(dir / "folder.json"));
}

TEST(AtomicWrite, UnwritableParentIsAnIoError) {
    TempDir dir;
    dir.write("file", "x");
    auto r = write_json_atomic(dir / "file/settings.json", json::Value::object(), fsutil::max_document_bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
}

TEST(Extension, LastDotUnlessItIsTheOnlyLeadingOne) {
    struct Case {
        const char* name;
        std::optional<std::string_view> ext;
    };
    const Case cases[] = {
        {"a.json", "json"},
        {".json", std::nullopt},
        {"..json", "json"},
        {"a.json.tmp", "tmp"},
        {"noext", std::nullopt},
        {"a.", ""},
        {".qelm-launcher.json", "json"},
        {"x.QELMM", "QELMM"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
    EXPECT_TRUE(has_extension("/p/mods/x.qelmm", "qelmm"));
    EXPECT_FALSE(has_extension("/p/mods/x.qelmm.part", "qelmm"));
    EXPECT_FALSE(has_extension("/p/mods/.qelmm", "qelmm"));
}

TEST(ReadFile, OnlyRegularFilesWithinTheirLimit) {
    TempDir dir;
    // Stored documents are capped by default; a sparse file costs nothing to make.
    {
        constexpr std::uint64_t cap = 64ull << 20;
        auto big = dir / "big.json";
        std::ofstream(big).put(' ');
        std::filesystem::resize_file(big, cap + 1);
        EXPECT_EQ(test::error_of(read_file(big)), AppError::io(big.native() + ": file too large"));
        std::filesystem::resize_file(big, cap);
        auto whole = read_file(big);
        ASSERT_TRUE(whole) << whole.error().debug();
        EXPECT_EQ(whole->size(), cap);
    }
    EXPECT_EQ(test::error_of(read_file("/dev/zero")), AppError::io("/dev/zero: not a regular file"));
    auto f = dir.write("f", "hello");
    EXPECT_EQ(read_file(f), "hello");
    EXPECT_EQ(read_file(f, 5), "hello");
    EXPECT_EQ(test::error_of(read_file(f, 4)), AppError::io(f.native() + ": file too large"));
    EXPECT_EQ(test::error_kind(read_file(dir.path())), AppError::Kind::io);
    EXPECT_EQ(test::error_kind(read_file(dir / "missing")), AppError::Kind::io);
    // A pipe would block a plain read for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(test::error_of(read_file(dir / "fifo")), AppError::io((dir / "fifo").native() + ": not a regular file"));
}

using test::Planted;

// Runs `check(row, at, outside)` once per planted kind, each in a fresh folder.
template <class Check>
void each_planted(Check check) {
    for (const auto& p : test::planted_kinds) {
        SCOPED_TRACE(p.what);
        TempDir dir;
        auto outside = dir.write("outside", "keep");
        auto at = dir / "planted";
        p.plant(at, outside);
        check(p, at, outside);
        EXPECT_EQ(TempDir::read(outside), "keep");
    }
}

TEST(Planted, AFreshWriteReplacesWhateverIsThereAndNeverWritesThrough) {
    each_planted([](const Planted&, const auto& at, const auto&) {
        ASSERT_TRUE(write_file(at, "fresh"));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
        EXPECT_EQ(TempDir::read(at), "fresh");
    });
}

TEST(Planted, NeitherReadNorHashedNorAppendedTo) {
    each_planted([](const Planted& p, const auto& at, const auto&) {
        const auto refused = AppError::io(at.native() + ": not a regular file");
        EXPECT_EQ(test::error_of(open_for_write(at, WriteMode::append)), refused);
        if (std::string_view(p.what) == "hard link") return;  // our own regular file to read
        EXPECT_EQ(test::error_of(read_file(at)), refused);
        EXPECT_EQ(test::error_of(hash_file_here(at, HashKind::Sha1)), refused);
    });
}

TEST(Planted, OwnFilesAreAppendedToAndEmptied) {
    TempDir dir;
    auto f = dir.write("f.part", "abc");
    {
        auto fd = open_for_write(f, WriteMode::append);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), "def", f));
    }
    EXPECT_EQ(TempDir::read(f), "abcdef");
    EXPECT_TRUE(open_for_write(f, WriteMode::truncate));
    EXPECT_EQ(TempDir::read(f), "");
    EXPECT_EQ(test::error_kind(open_for_write(dir / "missing", WriteMode::append)), AppError::Kind::io);
    // A folder in the way is never removed.
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(write_file(dir / "folder", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace qelm::fsutil
