#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qelm::files {

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Non-blocking open so that a pipe never stalls us; regular files ignore the flag.
    UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(AppError::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(AppError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(AppError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file"));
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

}  // namespace qelm::files
