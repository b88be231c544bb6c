/*
 * Copies one regular file to another path by trying three ways in turn: copy_file_range, then
 * sendfile, then a 1 MiB read and write buffer. It drops to the next way only when the kernel says
 * the faster one cannot serve this pair of files. At the end the source's permission bits are set
 * on the copy.
 */
#include "records/fsutil/tree.hpp"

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
Result<std::uint64_t> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    files::UniqueFd in = TRY(files::open_regular(from));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return fail(AppError::from_errno(errno, from.native()));
    // Keeps the permission bits and the setuid, setgid and sticky bits, but not the file-type
    // bits.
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
            // Copies up to 1 GiB per call. Null offsets advance both descriptors' own positions,
            // so a fallback picks up where this way stopped.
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
                // A short write leaves a remainder, so this writes until all n bytes are out.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return fail(AppError::from_errno(errno, to.native()));
                    }
                    off += w;
                }
            }
        }
        // EINTR from any of the three ways retries the same way.
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno, to.native()));
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    // The exact bits, whatever the umask took away when the file was made.
    if (::fchmod(out.get(), mode) != 0) return fail(AppError::from_errno(errno, to.native()));
    // Closed here so that a failure reported at close fails the copy instead of being lost in the
    // destructor.
    if (::close(out.release()) != 0) return fail(AppError::from_errno(errno, to.native()));
    return copied;
}

}  // namespace qelm::fsutil
