#include "records/fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Touched only by the thread that holds `mutex`: how many of its takes of the file lock
    // are open, and the descriptor that holds the file lock meanwhile.
    int takes = 0;
    files::UniqueFd file;
};

namespace {

FileLock::Slot& path_slot(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<FileLock::Slot>> registry;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
    if (ec) key = path.lexically_normal();
    std::lock_guard g(registry_mutex);
    auto& slot = registry[key.native()];
    if (!slot) slot = std::make_unique<FileLock::Slot>();
    return *slot;
}

// The advisory lock of a lock file, or none when another process still holds it at `until`.
// A file that cannot be opened or locked at all answers an empty descriptor.
std::optional<Fd> lock_file_until(const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point until) {
    auto f = files::open_for_write(lock_file, files::WriteMode::truncate);
    if (!f) return Fd();
    for (;;) {
        if (::flock(f->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*f);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Fd();  // no file lock to be had: this process's alone
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

}  // namespace

std::unique_lock<std::recursive_timed_mutex> lock_path(const std::filesystem::path& path) {
    return std::unique_lock(path_slot(path).mutex);
}

std::unique_lock<std::recursive_timed_mutex> lock_path_until(const std::filesystem::path& path,
                                                             std::chrono::steady_clock::time_point until) {
    return std::unique_lock(path_slot(path).mutex, until);
}

std::optional<FileLock> take_file_lock(const std::filesystem::path& lock_file,
                                       std::chrono::steady_clock::time_point until) {
    FileLock::Slot& slot = path_slot(lock_file);
    std::unique_lock in_process(slot.mutex, until);
    if (!in_process.owns_lock()) return std::nullopt;
    // A take within the holder's own goes straight through: a flock of a second descriptor
    // would wait for the first.
    if (slot.takes == 0) {
        auto file = lock_file_until(lock_file, until);
        if (!file) return std::nullopt;
        slot.file = std::move(*file);
    }
    ++slot.takes;
    in_process.release();
    return FileLock(&slot);
}

void FileLock::unlock() {
    Slot* slot = std::exchange(slot_, nullptr);
    if (!slot) return;
    if (--slot->takes == 0) slot->file.reset();  // closing its one descriptor lets the other processes go
    slot->mutex.unlock();
}

Status write_json_atomic(const std::filesystem::path& target, const json::Value& value) {
    std::string text = json::write_pretty(value);
    auto guard = lock_path(target);
    files::Entry at = TRY(files::open_parent(target, files::Create::yes));
    // A name of its own, created exclusively: a second writer or a link planted at a
    // predictable name can never be written through.
    std::filesystem::path tmp_name;
    Fd f;
    while (f.fd < 0) {
        tmp_name = std::filesystem::path(at.name);
        tmp_name.replace_extension(crypto::to_hex(crypto::random_bytes(8)) + ".json.tmp");
        f.fd = ::openat(at.at(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f.fd < 0 && errno != EEXIST) return fail(AppError::from_errno(errno, target.native()));
    }
    Status written = [&]() -> Status {
        TRY(write_all(f.fd, text, target));
        // Flushed before the rename, so a crash leaves the old or the new document, never a torn one.
        if (::fsync(f.fd) != 0) return fail(AppError::from_errno(errno, target.native()));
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
        if (errno == ENOENT) return std::optional<std::filesystem::path>{};
        return fail(AppError::from_errno(errno, file.native()));
    }
    if (S_ISDIR(st.st_mode) && folders == Folders::keep) return std::optional<std::filesystem::path>{};
    return std::optional{TRY(files::move_aside_at(AT_FDCWD, file.native(), file))};
}

}  // namespace qelm::fsutil
