/*
 * Small file and time helpers on raw POSIX descriptors. Fd closes its descriptor when it leaves
 * scope, so every early error return still releases it, and each read or write loop retries a call
 * cut short by a signal. write_json_atomic builds on write_all and temp_path_for to replace a JSON
 * file with one rename, and hash_file moves hash_file_here onto the blocking pool. Times are whole
 * Unix seconds, formatted by hand as UTC.
 */
#include "fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace qelm::fsutil {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(AppError::from_errno(errno));
    return write_all(f.fd, data);
}

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Times before the epoch clamp to 0 instead of wrapping to a huge unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_rfc3339(std::uint64_t seconds) {
    // Civil date from days since the epoch, on whole unsigned numbers.
    std::uint64_t days = seconds / 86400, sod = seconds % 86400;
    // Traced for 0 seconds: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
    // month 1, year 369+1600+1 = 1970, giving 1970-01-01T00:00:00Z.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097, doe = z % 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0 to 9 map to March through December, and 10 and 11 to
    // January and February, which belong to the next year.
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600, sod % 3600 / 60, sod % 60);
}

std::uint16_t current_year() {
    std::string t = format_rfc3339(now_unix());
    unsigned year = 0;
    // The first four characters are the year's digits for any year up to 9999.
    for (char c : t.substr(0, 4)) year = year * 10 + static_cast<unsigned>(c - '0');
    return static_cast<std::uint16_t>(year);
}

Result<std::string> hash_file_here(const std::filesystem::path& path, HashKind kind) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(AppError::from_errno(errno));
    crypto::Hasher h(kind == HashKind::Sha1 ? crypto::Digest::sha1 : crypto::Digest::sha256);
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno));
        }
        if (n == 0) break;
        h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    return h.hex();
}

Result<std::string> hash_file(const std::filesystem::path& path, HashKind kind) {
    // path is captured by copy, so the blocking task keeps its own path whatever becomes of the
    // caller's.
    return runtime::run_blocking([path, kind] { return hash_file_here(path, kind); });
}

bool digest_matches(std::string_view actual, std::string_view expected_hex) {
    if (actual.size() != expected_hex.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char e = expected_hex[i];
        // Only the expected side is folded to lowercase: an expected "AB" matches an actual "ab",
        // but an actual digest in capitals never matches.
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
        if (actual[i] != e) return false;
    }
    return true;
}

Result<bool> file_matches_hash(const std::filesystem::path& path, const ExpectedHash& expected) {
    std::string actual = TRY(hash_file(path, expected.kind));
    return digest_matches(actual, expected.hex);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Non-blocking open so that a pipe never stalls us; regular files ignore the flag.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(AppError::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(AppError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file"));
    // This check uses the size fstat reports, before any read, so an oversized file is refused
    // without reading it.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(AppError::io("file too large"));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno));
        }
        if (n == 0) break;
        // The file may grow while we read it.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(AppError::io("file too large"));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string_view> file_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz" and ".json" gives none, while "name." gives an empty extension rather
    // than none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool has_extension(const std::filesystem::path& path, std::string_view ext) {
    // The file name is copied into a string that lives to the end of the function, since
    // file_extension answers a view into it.
    std::string name = path.filename().native();
    auto e = file_extension(name);
    return e && *e == ext;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    // replace_extension swaps only the last extension: state.json and state both give
    // state.json.tmp, and a.txt gives a.json.tmp.
    tmp.replace_extension("json.tmp");
    return tmp;
}

Status write_json_atomic(const std::filesystem::path& target, const json::Value& value) {
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return fail(AppError::from_io(ec));
    }
    std::string text = json::write_pretty(value);
    // The temporary sits in the target's folder, so the rename stays on one filesystem and
    // replaces the target in one step.
    std::filesystem::path tmp = temp_path_for(target);
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (f.fd < 0) return fail(AppError::from_errno(errno));
        TRY(write_all(f.fd, text));
        // Flushed before the rename, so a crash leaves the old or the new document, never a torn one.
        if (::fsync(f.fd) != 0) return fail(AppError::from_errno(errno));
    }
    // The descriptor was closed at the end of the block above, before this rename.
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(AppError::from_errno(errno));
    return {};
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
    std::filesystem::path aside = file;
    // The suffix is the current Unix time, so state.json becomes state.json.bad-<seconds> in the
    // same folder.
    aside += fmt::format(".bad-{}", now_unix());
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return fail(AppError::from_io(ec));
    return aside;
}

}  // namespace qelm::fsutil
