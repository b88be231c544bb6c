#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qelm::files {

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

namespace {

AppError not_regular() { return AppError::io("not a regular file"); }

// Clears O_NONBLOCK once the descriptor is known to be a regular file.
Status make_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(AppError::from_errno(errno));
    return {};
}

}  // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links) {
    // Non-blocking, so that a pipe never stalls us; regular files ignore the flag.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd f{::open(path.c_str(), flags)};
    if (f.fd < 0) return fail(errno == ELOOP ? not_regular() : AppError::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(AppError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(not_regular());
    return f;
}

Result<UniqueFd> open_for_write(const std::filesystem::path& path, WriteMode mode) {
    const char* p = path.c_str();
    const int base = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode == WriteMode::append) {
        UniqueFd f{::open(p, base | O_APPEND)};
        if (f.fd < 0) return fail(errno == ELOOP || errno == ENXIO ? not_regular() : AppError::from_errno(errno));
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(not_regular());
        TRY(make_blocking(f.fd));
        return f;
    }
    // The first try takes what is there when it is our own regular file; anything else is
    // removed (the link itself, never its target) and the file made afresh, exclusively.
    for (int flags : {base | O_CREAT, base | O_CREAT | O_EXCL}) {
        UniqueFd f{::open(p, flags, 0666)};
        if (f.fd >= 0) {
            struct stat st {};
            if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
            if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
                if (::ftruncate(f.fd, 0) != 0) return fail(AppError::from_errno(errno));
                TRY(make_blocking(f.fd));
                return f;
            }
        } else if (errno == EISDIR || (flags & O_EXCL) || (errno != ELOOP && errno != ENXIO)) {
            // A folder is never removed here; a second planting between our two opens fails.
            return fail(AppError::from_errno(errno));
        }
        if (::unlink(p) != 0 && errno != ENOENT) return fail(AppError::from_errno(errno));
    }
    return fail(not_regular());
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
    UniqueFd f = TRY(open_for_write(path, WriteMode::truncate));
    return write_all(f.fd, data);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
    UniqueFd f = TRY(open_regular(path, links));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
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

Status make_executable(const std::filesystem::path& path) {
    UniqueFd f = TRY(open_regular(path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || ::fchmod(f.fd, (st.st_mode & 07777) | 0755) != 0)
        return fail(AppError::from_errno(errno));
    return {};
}

}  // namespace qelm::files
