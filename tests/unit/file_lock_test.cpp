// The lock that every process honours: nothing at its name switches it off or splits it, a
// nested take holds it until the last release, and each take clears what killed writers left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/json.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/eventually.hpp"
#include "support/failure.hpp"
#include "support/held_lock.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace qelm::fsutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::HeldLock;
using test::TempDir;

// Whether a descriptor of its own, as another process opens the lock file, gets its lock now.
bool free_for_others(const fs::path& lock) {
    files::UniqueFd f{::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    return f.get() >= 0 && ::flock(f.get(), LOCK_EX | LOCK_NB) == 0;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

ino_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

TEST(FileLock, WhateverStandsAtTheNameIsKeptAsideAndTheLockStillKeepsOthersOut) {
    struct Row {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Row rows[] = {
        {"a folder",
         [](auto& at, auto&) {
             fs::create_directory(at);
             std::ofstream(at / "kept.txt") << "the player's";
         }},
        {"a link to a file", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }},
        {"a link to nothing", [](auto& at, auto& outside) { fs::create_symlink(outside.parent_path() / "none", at); }},
        {"a pipe", [](auto& at, auto&) { test::make_pipe(at); }},
        {"a link to a device", [](auto& at, auto&) { fs::create_symlink("/dev/zero", at); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path outside = dir.write("outside/file", "keep");
        const fs::path lock = dir / "guarded/.lock";
        fs::create_directories(lock.parent_path());
        row.plant(lock, outside);

        auto held = lock_file_until(lock, lock.parent_path(), steady_clock::now());
        ASSERT_TRUE(held) << held.error().debug();
        ASSERT_TRUE(*held && (*held)->fd() >= 0) << "the lock was skipped";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        EXPECT_EQ(inode_of((*held)->fd()), inode_of(lock));
        EXPECT_FALSE(free_for_others(lock));
        auto second = lock_file_until(lock, lock.parent_path(), steady_clock::now());
        ASSERT_TRUE(second) << second.error().debug();
        EXPECT_FALSE(*second) << "a second take got the lock while the first held it";

        // What stood there is kept beside it; nothing it led to was touched.
        std::size_t kept = 0;
        for (const auto& name : names_in(lock.parent_path())) kept += name.starts_with(".lock.bad-");
        EXPECT_EQ(kept, 1u);
        EXPECT_EQ(TempDir::read(outside), "keep");
        held->reset();
        EXPECT_TRUE(free_for_others(lock));
    }
}

TEST(FileLock, ASecondLinkNeverSplitsTheLockAndTheFileIsNeverReplaced) {
    TempDir dir;
    const fs::path lock = dir / "guarded/.lock";
    HeldLock other(lock);  // another process holds it
    const ino_t before = inode_of(lock);
    // A backup that hard-links the folder makes a second link meanwhile.
    fs::create_hard_link(lock, dir / "backup.lock");

    auto r = lock_file_until(lock, lock.parent_path(), steady_clock::now() + 300ms);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r) << "took a lock that another process holds";
    EXPECT_EQ(inode_of(lock), before);

    other.release();
    r = lock_file_until(lock, lock.parent_path(), steady_clock::now());
    ASSERT_TRUE(r && *r) << "free once the other let go";
    EXPECT_EQ(inode_of((*r)->fd()), before);
}

TEST(FileLock, ALockFileReplacedWhileWaitedForIsTakenAgainUnderItsName) {
    TempDir dir;
    const fs::path lock = dir / "guarded/.lock";
    std::optional<HeldLock> other(std::in_place, lock);
    std::optional<Result<std::optional<LockHold>>> r;
    std::thread waiting([&] { r = lock_file_until(lock, lock.parent_path(), steady_clock::now() + 60s); });
    ASSERT_TRUE(test::eventually([&] { return other->waited_for(); }, 30s));
    // The one it waits on is renamed away and a fresh one stands under the name.
    fs::rename(lock, dir / "old.lock");
    std::ofstream(lock).flush();
    other.reset();
    waiting.join();

    ASSERT_TRUE(r && *r && **r) << "no lock";
    EXPECT_EQ(inode_of((**r)->fd()), inode_of(lock)) << "holds a file nobody else looks at";
    EXPECT_FALSE(free_for_others(lock));
}

TEST(FileLock, AFailureOtherThanAReadOnlyFolderIsAnErrorNeverALockSkipped) {
    TempDir dir;
    // A file where the lock's folder belongs, outside the launcher's own folders: nothing
    // moves it aside, and a change made without the lock would go unguarded.
    const fs::path file = dir.write("not-a-folder", "x");
    auto r = lock_file_until(file / ".lock", file, steady_clock::now());
    ASSERT_FALSE(r) << "answered a lock";
    EXPECT_EQ(r.error().kind(), AppError::Kind::io);
    EXPECT_NE(r.error().debug().find(file.string()), std::string::npos) << r.error().debug();
}

// Once the lock file's name leads elsewhere, others take a lock of their own there: a change
// the old lock guards fails before it lands, naming the lock file, and writes nothing.
TEST(FileLock, AChangeUnderALockWhoseFileWasReplacedFailsAndWritesNothing) {
    struct Row {
        const char* what;
        void (*replace)(const fs::path& lock);
    };
    const Row rows[] = {
        {"a link renamed over it",
         [](auto& lock) {
             fs::create_symlink("elsewhere", lock.parent_path() / "planted");
             fs::rename(lock.parent_path() / "planted", lock);
         }},
        {"another file renamed over it",
         [](auto& lock) {
             std::ofstream(lock.parent_path() / "planted").flush();
             fs::rename(lock.parent_path() / "planted", lock);
         }},
        {"its removal", [](auto& lock) { fs::remove(lock); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path lock = dir / ".lock";
        const fs::path target = dir.write("guarded/p.json", R"({"a": 1})");
        auto held = take_file_lock(lock, target.parent_path(), steady_clock::now());
        ASSERT_TRUE(held && *held);
        ASSERT_TRUE((*held)->check());

        row.replace(lock);
        auto written =
            write_json_atomic(target, json::parse(R"({"a": 2})").value(), fsutil::max_document_bytes, &(*held)->hold());
        ASSERT_FALSE(written) << "written without the lock";
        EXPECT_EQ(written.error().kind(), AppError::Kind::io);
        EXPECT_NE(written.error().text().find(lock.string()), std::string::npos) << written.error().debug();
        EXPECT_EQ(TempDir::read(target), R"({"a": 1})");
        EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"p.json"});
    }
}

// What a take may make: a reading makes nothing and takes a lock only where its lock file
// stands and is free; a change inside a folder that must stand makes the lock file alone, and
// answers an error naming the folder where it is gone, never making it again.
TEST(FileLock, ATakeMakesNoMoreThanItMay) {
    using Made = std::optional<bool>;  // none: an error; else whether the lock was had
    struct Row {
        const char* what;
        LockMakes makes;
        void (*arrange)(const fs::path& lock);
        Made had;
        bool held_by_another = false;
    };
    auto nothing_there = [](const fs::path&) {};
    auto folder_only = [](const fs::path& lock) { fs::create_directories(lock.parent_path()); };
    auto lock_file = [](const fs::path& lock) {
        fs::create_directories(lock.parent_path());
        std::ofstream(lock).flush();
    };
    auto a_folder_at_the_name = [](const fs::path& lock) { fs::create_directories(lock); };
    const Row rows[] = {
        {"a reading, no folder", LockMakes::nothing, nothing_there, false},
        {"a reading, no lock file", LockMakes::nothing, folder_only, false},
        {"a reading, a folder at the name", LockMakes::nothing, a_folder_at_the_name, false},
        {"a reading, the lock held by another", LockMakes::nothing, lock_file, false, true},
        {"a reading, the lock file free", LockMakes::nothing, lock_file, true},
        {"a change in a folder gone", LockMakes::file, nothing_there, std::nullopt},
        {"a change in a folder without its lock file", LockMakes::file, folder_only, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path lock = dir / "guarded/.lock";
        row.arrange(lock);
        std::optional<HeldLock> other;
        if (row.held_by_another) other.emplace(lock);
        const std::string before = test::tree_snapshot(dir.path());
        auto held = take_file_lock(lock, lock.parent_path(), steady_clock::now(), row.makes);
        if (!row.had) {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().kind(), AppError::Kind::io);
            EXPECT_NE(held.error().text().find(lock.parent_path().native()), std::string::npos) << held.error().debug();
            EXPECT_EQ(test::tree_snapshot(dir.path()), before);
            continue;
        }
        ASSERT_TRUE(held) << held.error().debug();
        EXPECT_EQ(held->has_value(), *row.had);
        if (row.makes == LockMakes::nothing) {
            EXPECT_EQ(test::tree_snapshot(dir.path()), before);
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        }
    }
}

TEST(FileLock, ANestedTakeHoldsOthersOutUntilItsLastRelease) {
    TempDir dir;
    const fs::path lock = dir / "guarded/.lock";
    auto outer = take_file_lock(lock, lock.parent_path(), steady_clock::now());
    ASSERT_TRUE(outer && *outer);
    {
        auto inner = take_file_lock(lock, lock.parent_path(), steady_clock::now());
        ASSERT_TRUE(inner && *inner) << "the holder waited on itself";
        EXPECT_FALSE(free_for_others(lock));
    }
    EXPECT_FALSE(free_for_others(lock)) << "the inner release let the other processes go";
    (*outer)->unlock();
    EXPECT_TRUE(free_for_others(lock));
}

// Readings share the lock, whichever thread they run on, and never queue behind one another; a
// change waits until they are gone, and they are refused beside it, except the changing thread's own.
TEST(FileLock, ReadingsShareTheLockAndAChangeHasItAlone) {
    TempDir dir;
    const fs::path lock = dir / "guarded/.lock";
    auto read = [&] { return take_file_lock(lock, {}, steady_clock::now(), LockMakes::folders, LockMode::shared); };
    auto change = [&](steady_clock::duration wait) { return take_file_lock(lock, {}, steady_clock::now() + wait); };

    auto first = read();
    ASSERT_TRUE(first && *first);
    std::optional<FileLock> second;
    std::thread([&] {
        if (auto r = read(); r && *r) second = std::move(**r);
    }).join();
    ASSERT_TRUE(second) << "a reading was taken for a change";
    EXPECT_FALSE(free_for_others(lock));
    std::thread([&] { EXPECT_FALSE(change(50ms).value()) << "a change had it beside readings"; }).join();
    (*first)->unlock();
    second->unlock();
    EXPECT_TRUE(free_for_others(lock));

    auto changing = change(0s);
    ASSERT_TRUE(changing && *changing);
    EXPECT_TRUE(read().value()) << "the changing thread's own reading";
    std::thread([&] { EXPECT_FALSE(read().value()) << "a reading beside a change"; }).join();
}

TEST(FileLock, ATakeClearsWhatKilledWritesLeftAndNothingOfALiveOne) {
    TempDir dir;
    const fs::path folder = dir / "guarded";
    const fs::path lock = dir / ".lock";
    dir.write("guarded/p.0123456789abcdef.json.tmp", "half, its writer killed");
    dir.write("guarded/p.json", "{}");
    dir.write("guarded/notes.json.tmp", "not one of ours");
    dir.write("guarded/p.0123456789ABCDEG.json.tmp", "not one of ours either");
    fs::create_directory(folder / "q.00000000000000ff.json.tmp");
    // A writer still at work holds its temporary file's lock.
    const fs::path live = dir.write("guarded/p.fedcba9876543210.json.tmp", "being written");
    files::UniqueFd writer{::open(live.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    auto held = take_file_lock(lock, folder, steady_clock::now());
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"p.json", "notes.json.tmp", "p.0123456789ABCDEG.json.tmp",
                                                       "q.00000000000000ff.json.tmp", "p.fedcba9876543210.json.tmp"}));

    writer.reset();
    remove_abandoned(folder, is_temporary_name);
    EXPECT_EQ(names_in(folder).count("p.fedcba9876543210.json.tmp"), 0u) << "its writer is gone now";
}

TEST(FileLock, AClearingAtAnyMomentNeverTakesAWriteInProgress) {
    TempDir dir;
    const fs::path folder = dir / "guarded";
    // Large enough that a clearing often looks while a write is under way.
    const json::Value document(std::string(4 << 20, 'x'));
    std::atomic<bool> writing{true};
    std::thread clearing([&] {
        while (writing) remove_abandoned(folder, is_temporary_name);
    });
    int failed = 0;
    for (int i = 0; i < 20; ++i) failed += !write_json_atomic(folder / "p.json", document, fsutil::max_document_bytes);
    writing = false;
    clearing.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(json::parse(TempDir::read(folder / "p.json")).value(), document);
}

}  // namespace
}  // namespace qelm::fsutil
