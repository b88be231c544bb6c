#include "records/fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace qelm::fsutil {

using Fd = files::UniqueFd;

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_rfc3339(std::uint64_t seconds) {
    // Civil date from days since the epoch, on whole unsigned numbers.
    std::uint64_t days = seconds / 86400, sod = seconds % 86400;
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097, doe = z % 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600, sod % 3600 / 60, sod % 60);
}

std::uint16_t current_year() { return year_of(now_unix()); }

std::uint16_t year_of(std::uint64_t seconds) {
    std::string t = format_rfc3339(seconds);
    unsigned year = 0;
    for (char c : t.substr(0, 4)) year = year * 10 + static_cast<unsigned>(c - '0');
    return static_cast<std::uint16_t>(year);
}

Result<std::string> hash_file_here(const std::filesystem::path& path, HashKind kind) {
    Fd f = TRY(files::open_regular(path));
    crypto::Hasher h(kind == HashKind::Sha1 ? crypto::Digest::sha1 : crypto::Digest::sha256);
    // Not zero-filled: a verify hashes thousands of files, and each would clear 1 MiB first.
    constexpr std::size_t piece = 1 << 20;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno, path.native()));
        }
        if (n == 0) break;
        h.update(std::span(buf.get(), static_cast<std::size_t>(n)));
    }
    return h.hex();
}

Result<std::string> hash_file(const std::filesystem::path& path, HashKind kind) {
    return runtime::run_blocking([path, kind] { return hash_file_here(path, kind); });
}

bool digest_matches(std::string_view actual, std::string_view expected_hex) {
    if (actual.size() != expected_hex.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char e = expected_hex[i];
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
        if (actual[i] != e) return false;
    }
    return true;
}

Result<bool> file_matches_hash(const std::filesystem::path& path, const ExpectedHash& expected) {
    std::string actual = TRY(hash_file(path, expected.kind));
    return digest_matches(actual, expected.hex);
}

std::optional<std::string_view> file_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool has_extension(const std::filesystem::path& path, std::string_view ext) {
    std::string name = path.filename().native();
    auto e = file_extension(name);
    return e && *e == ext;
}

// One per resolved path; never freed, as there are only as many as paths the process locked.
struct FileLock::Slot {
    std::recursive_timed_mutex mutex;
    // The thread that holds the lock alone, so its own readings go through; none meanwhile.
    std::atomic<std::thread::id> owner{};
    // Touched only by the thread that holds `mutex`: how many of its takes of the file lock
    // are open, and the hold of the file lock meanwhile.
    int takes = 0;
    LockHold hold;
};

namespace {

FileLock::Slot& path_slot(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<FileLock::Slot>> registry;
    // By its folder and its own name: whatever stands at the name (a link planted there, later
    // moved aside) never makes two slots of one lock.
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(path.parent_path(), ec) / path.filename();
    if (ec) key = path.lexically_normal();
    std::lock_guard g(registry_mutex);
    auto& slot = registry[key.native()];
    if (!slot) slot = std::make_unique<FileLock::Slot>();
    return *slot;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder open at `dir` still leads to the file open at `fd`: a file's
// lock counts only while the others find that file under its name.
bool still_named(int dir, const std::string& name, int fd) {
    struct stat named {
    }, opened{};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           same_file(named, opened);
}

// Whether nothing can be made in `folder` or, where it is missing, in the folder it would be
// made in: the one case where a lock file cannot exist, and nothing it guards either.
bool nothing_can_be_made(std::filesystem::path folder) {
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            return ::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS);
        }
        if (errno != ENOENT || !folder.has_relative_path()) return false;
        folder = folder.parent_path();
    }
}

// An advisory lock of `fd`, asked for again every little while until `until`: false when
// another still holds it then. A failure other than "held by another" (no locks on this file
// system, say) is an error naming `shown`, never a lock skipped.
Result<bool> flock_until(int fd, std::chrono::steady_clock::time_point until, const std::filesystem::path& shown,
                         LockMode mode = LockMode::alone) {
    const int how = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(AppError::from_errno(errno, shown.native()));
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// Keeps aside what stands at `name` in the folder open at `dir` and is not a regular file (a
// folder with whatever it holds, a link, a pipe), for the player under a bad name. One that
// another moved meanwhile is no fault; one that stays is.
Status keep_aside_what_is_no_file(int dir, const std::string& name, const std::filesystem::path& shown) {
    struct stat st {};
    auto stray = [&] { return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode); };
    if (!stray()) return {};
    auto kept = files::move_aside_at(dir, name, shown);
    if (kept) log::line("Kept what stood where {} belongs as {}", shown.native(), kept->native());
    else if (stray()) return fail(kept.error());  // still there: it cannot be moved
    return {};
}

enum class Cleared { yes, busy };

// Keeps aside what stands at the lock's name and is not a regular file. Every process makes
// that move only under a lock of the folder itself and only after looking again under it: a
// process that looked before another moved the thing and made its lock file there would
// otherwise move that fresh lock file aside and split the lock. A regular file is never moved.
Result<Cleared> clear_lock_name(const files::Entry& at, std::chrono::steady_clock::time_point until) {
    const auto& shown = at.path;
    const std::filesystem::path folder_shown = shown.parent_path();
    // A descriptor of its own on the folder the name was reached in; a path outside the own
    // folders (no descriptor) is opened as it stands, as every other use of it is.
    Fd folder{at.dir.get() >= 0 ? ::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::open(folder_shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.get() < 0) return fail(AppError::from_errno(errno, folder_shown.native()));
    if (!TRY(flock_until(folder.get(), until, folder_shown))) return Cleared::busy;
    TRY(keep_aside_what_is_no_file(folder.get(), std::filesystem::path(at.name).filename().native(), shown));
    return Cleared::yes;  // the folder's lock goes with its descriptor
}

// What stands at a lock's name, opened as it stands: the lock file's descriptor, or none
// where something else stands there (or nothing, when the file is not to be made).
struct OpenedLock {
    Fd fd;
    // Nothing could be made at the name: the folder that holds it is gone.
    bool folder_gone = false;
};

Result<OpenedLock> open_lock_file(const files::Entry& at, bool create) {
    const auto& shown = at.path;
    // Read-only: a lock needs no more, and a lock file is never written into.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    Fd f{::openat(at.at(), at.name.c_str(), flags, 0666)};
    if (f.get() < 0) {
        const int e = errno;
        // A folder, a link or a socket at the name.
        if (e == ELOOP || e == EISDIR || e == ENXIO) return OpenedLock{};
        if (e == ENOENT) return OpenedLock{Fd{}, create};
        return fail(AppError::from_errno(e, shown.native()));
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return fail(AppError::from_errno(errno, shown.native()));
    if (!S_ISREG(st.st_mode)) return OpenedLock{};
    return OpenedLock{std::move(f)};
}

}  // namespace

Status LockHold::check() const {
    if (fd_.get() < 0) return {};
    struct stat named {
    }, opened{};
    if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_.get(), &opened) == 0 && same_file(named, opened)) return {};
    return fail(AppError::io(path_.native() + ": the lock was replaced while it was held, so nothing was changed"));
}

void LockHold::remove_file() const {
    if (fd_.get() >= 0 && check()) ::unlink(path_.c_str());
}

Result<std::optional<LockHold>> lock_file_until(const std::filesystem::path& lock_file,
                                                const std::filesystem::path& guarded,
                                                std::chrono::steady_clock::time_point until, LockMakes makes,
                                                LockMode mode) {
    using Held = std::optional<LockHold>;
    // A reading that cannot have the lock as it stands reads without it, and writes nothing.
    const bool reading = makes == LockMakes::nothing;
    auto cannot = [&](const AppError& e) -> Result<Held> {
        if (reading) return Held();
        if (nothing_can_be_made(lock_file.parent_path())) return Held(LockHold());
        return fail(e);
    };
    // A name that keeps changing under us is a fault, not a lock to wait for.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto at = files::open_parent(lock_file, makes == LockMakes::folders ? files::Create::yes : files::Create::no);
        if (!at) return cannot(at.error());
        auto opened = open_lock_file(*at, !reading);
        if (!opened) return cannot(opened.error());
        if (opened->fd.get() < 0) {
            if (reading) return Held();
            if (opened->folder_gone) {
                // Removed under us: made again only where the lock may make its folders.
                if (makes == LockMakes::file)
                    return fail(AppError::from_errno(ENOENT, lock_file.parent_path().native()));
                continue;
            }
            if (TRY(clear_lock_name(*at, until)) == Cleared::busy) return Held();
            continue;
        }
        Fd f = std::move(opened->fd);
        auto locked = flock_until(f.get(), until, lock_file, mode);
        if (!locked && reading) return Held();
        if (!TRY(locked)) return Held();
        if (!still_named(at->at(), at->name, f.get())) continue;
        if (!guarded.empty()) remove_abandoned(guarded, is_temporary_name);
        return Held(LockHold(std::move(f), lock_file));
    }
    if (reading) return Held();
    return fail(AppError::io(lock_file.native() + ": keeps being replaced"));
}

std::unique_lock<std::recursive_timed_mutex> lock_path(const std::filesystem::path& path) {
    return std::unique_lock(path_slot(path).mutex);
}

std::unique_lock<std::recursive_timed_mutex> lock_path_until(const std::filesystem::path& path,
                                                             std::chrono::steady_clock::time_point until) {
    return std::unique_lock(path_slot(path).mutex, until);
}

Result<std::optional<FileLock>> take_file_lock(const std::filesystem::path& lock_file,
                                               const std::filesystem::path& guarded,
                                               std::chrono::steady_clock::time_point until, LockMakes makes,
                                               LockMode mode) {
    FileLock::Slot& slot = path_slot(lock_file);
    // A reading beside other readings: a descriptor of its own, no queue of this process's.
    if (mode == LockMode::shared && slot.owner.load() != std::this_thread::get_id()) {
        auto own = TRY(lock_file_until(lock_file, guarded, until, makes, LockMode::shared));
        if (!own) return std::optional<FileLock>{};
        return std::optional{FileLock(std::move(*own))};
    }
    std::unique_lock in_process(slot.mutex, until);
    if (!in_process.owns_lock()) return std::optional<FileLock>{};
    // A take within the holder's own goes straight through: a flock of a second descriptor
    // would wait for the first.
    const bool outermost = slot.takes == 0;
    if (outermost) {
        auto hold = TRY(lock_file_until(lock_file, guarded, until, makes));
        if (!hold) return std::optional<FileLock>{};
        slot.hold = std::move(*hold);
        slot.owner = std::this_thread::get_id();
    }
    ++slot.takes;
    in_process.release();
    return std::optional{FileLock(&slot, outermost)};
}

Result<FileLock> lock_document(const std::filesystem::path& lock_file, std::string_view busy) {
    // The document's folder holds its temporary files, which a take sweeps once their writer is gone.
    auto held = TRY(take_file_lock(lock_file, lock_file.parent_path(),
                                   std::chrono::steady_clock::now() + lock_wait_limit, LockMakes::folders));
    if (!held) return fail(AppError::conflict(std::string(busy)));
    return std::move(*held);
}

void FileLock::unlock() {
    own_ = LockHold();
    Slot* slot = std::exchange(slot_, nullptr);
    if (!slot) return;
    if (--slot->takes == 0) {
        slot->owner = std::thread::id();
        slot->hold = LockHold();  // closing its one descriptor lets the other processes go
    }
    slot->mutex.unlock();
}

const LockHold& FileLock::hold() const { return slot_ ? slot_->hold : own_; }

std::string TaggedName::make(std::string_view stem) const {
    return fmt::format("{}.{}{}", stem, crypto::to_hex(crypto::random_bytes(random_bytes)), ending);
}

std::optional<std::string_view> TaggedName::stem_of(std::string_view name) const {
    const std::size_t digits = 2 * random_bytes;
    if (!name.ends_with(ending) || name.size() < 1 + 1 + digits + ending.size()) return std::nullopt;
    name.remove_suffix(ending.size());
    std::string_view random = name.substr(name.size() - digits);
    name.remove_suffix(digits);
    // Only what `crypto::to_hex` writes: lower-case digits.
    auto written = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!name.ends_with('.') || !std::all_of(random.begin(), random.end(), written)) return std::nullopt;
    name.remove_suffix(1);
    return name;
}

bool is_temporary_name(std::string_view name) { return temporary_name.stem_of(name).has_value(); }

void remove_abandoned(const std::filesystem::path& folder, bool (*abandoned)(std::string_view name)) {
    auto dir = files::open_folder(folder, files::Create::no);
    if (!dir) return;
    auto names = files::list_folder(dir->get(), folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (!abandoned(name)) continue;
        Fd f{::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st {};
        const bool link = f.get() < 0 && errno == ELOOP;
        // Locked here, and still under its name: its writer is gone and none can come back to it.
        const bool left = f.get() >= 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          ::flock(f.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir->get(), name, f.get());
        if (link || left) (void)files::remove_at(dir->get(), name, folder / name);
    }
}

AppError too_large_to_store(const std::filesystem::path& target) {
    return AppError::invalid(
        fmt::format("Not saved: {} would be larger than the launcher can read back", target.filename().native()));
}

Status write_json_atomic(const std::filesystem::path& target, json::Value value, std::uint64_t max_bytes,
                         const LockHold* guard, Stray stray) {
    std::string text = json::write_pretty(value);
    json::dismantle(value);
    if (!json::reads_back(text, max_bytes)) return fail(too_large_to_store(target));
    auto writers = lock_path(target);
    files::Entry at = TRY(files::open_parent(target, files::Create::yes));
    // A name of its own, created exclusively: a second writer or a link planted at a
    // predictable name can never be written through. Locked at once, and looked at again
    // under the lock, so a clean-up that took it for a killed writer's has not removed it.
    std::string tmp_name;
    Fd f;
    while (f.fd < 0) {
        tmp_name = temporary_name.make(std::filesystem::path(at.name).replace_extension().native());
        f.fd = ::openat(at.at(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f.fd < 0) {
            if (errno != EEXIST) return fail(AppError::from_errno(errno, target.native()));
            continue;
        }
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            f.reset();
            if (e == EWOULDBLOCK || e == EINTR) continue;  // taken for a killed writer's: it goes
            ::unlinkat(at.at(), tmp_name.c_str(), 0);
            return fail(AppError::from_errno(e, target.native()));
        }
        if (!still_named(at.at(), tmp_name, f.fd)) f.reset();
    }
    Status written = [&]() -> Status {
        TRY(write_all(f.fd, text, target));
        // Flushed before the rename, so a crash leaves the old or the new document, never a torn one.
        if (::fsync(f.fd) != 0) return fail(AppError::from_errno(errno, target.native()));
        if (guard) TRY(guard->check());
        // Nothing that is no file can read as a document.
        if (stray == Stray::keep_aside) TRY(keep_aside_what_is_no_file(at.at(), at.name, target));
        if (::renameat(at.at(), tmp_name.c_str(), at.at(), at.name.c_str()) != 0)
            return fail(AppError::from_errno(errno, target.native()));
        return {};
    }();
    if (!written) ::unlinkat(at.at(), tmp_name.c_str(), 0);
    return written;
}

Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& file, Folders folders) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        // Nothing there, nor a folder to hold it (a file stands in its place, which the write
        // that follows keeps aside as it makes the folder).
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::filesystem::path>{};
        return fail(AppError::from_errno(errno, file.native()));
    }
    if (S_ISDIR(st.st_mode) && folders == Folders::keep) return std::optional<std::filesystem::path>{};
    return std::optional{TRY(files::move_aside_at(AT_FDCWD, file.native(), file))};
}

Status keep_aside_unreadable(const std::filesystem::path& file, bool (*reads)(const std::filesystem::path&)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)) && !reads(file))
        TRY(move_aside(file));
    return {};
}

}  // namespace qelm::fsutil
