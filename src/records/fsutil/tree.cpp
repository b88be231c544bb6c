#include "records/fsutil/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace qelm::fsutil {
namespace {

AppError errno_error() { return AppError::from_errno(errno); }

// Empties the folder open at `dir` (which this call owns), depth first.
Status empty_folder(int dir) {
    DIR* d = ::fdopendir(dir);
    if (!d) {
        int e = errno;
        ::close(dir);
        return fail(AppError::from_errno(e));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return fail(AppError::from_errno(e));
    }
    int fd = ::dirfd(d);
    Status result;
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            result = fail(errno_error());
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = fail(errno_error());
                break;
            }
            if (auto r = empty_folder(sub); !r) {
                result = r;
                break;
            }
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                result = fail(errno_error());
                break;
            }
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            result = fail(errno_error());
            break;
        }
    }
    ::closedir(d);
    return result;
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_error());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error());
        return {};
    }
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(errno_error());
    TRY(empty_folder(dir));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error());
    return {};
}

Result<std::uint64_t> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    files::UniqueFd in = TRY(files::open_regular(from));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return fail(errno_error());
    mode_t mode = st.st_mode & 07777;
    files::UniqueFd out = TRY(files::open_for_write(to, files::WriteMode::truncate));

    std::uint64_t copied = 0;
    // In-place copy inside the kernel first, then sendfile, then plain reads and writes,
    // each tried only while the faster one reports that it cannot serve these files.
    bool try_range = true, try_sendfile = true;
    std::vector<char> buf;
    for (;;) {
        ssize_t n;
        if (try_range) {
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
                try_range = false;
                continue;
            }
        } else if (try_sendfile) {
            n = ::sendfile(out.get(), in.get(), nullptr, std::size_t{1} << 30);
            if (n < 0 && (errno == ENOSYS || errno == EINVAL)) {
                try_sendfile = false;
                continue;
            }
        } else {
            if (buf.empty()) buf.resize(std::size_t{1} << 20);
            n = ::read(in.get(), buf.data(), buf.size());
            if (n > 0) {
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return fail(errno_error());
                    }
                    off += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error());
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    // The exact bits, whatever the umask took away when the file was made.
    if (::fchmod(out.get(), mode) != 0) return fail(errno_error());
    if (::close(out.release()) != 0) return fail(errno_error());
    return copied;
}

}  // namespace qelm::fsutil
