#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace qelm::files {

namespace fs = std::filesystem;

void UniqueFd::reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

int Entry::at() const { return dir.fd >= 0 ? dir.fd : AT_FDCWD; }

namespace {

AppError not_regular(const fs::path& p) { return AppError::io(p.native() + ": not a regular file"); }
AppError too_large(const fs::path& p) { return AppError::io(p.native() + ": file too large"); }
AppError errno_at(const fs::path& p, int err = errno) { return AppError::from_errno(err, p.native()); }

// Clears O_NONBLOCK once the descriptor is known to be a regular file.
Status make_blocking(int fd, const fs::path& shown) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_at(shown));
    return {};
}

// ---- own roots ----

struct Root {
    fs::path path;  // lexically normal
    bool own;  // else a player's folder beneath an own root
};
std::mutex roots_mutex;
std::vector<Root> roots;  // deepest first

// A path beneath an own root: the root and the path's parts below it.
struct Beneath {
    fs::path root;
    fs::path rel;  // never empty, no "." or ".." parts
};

std::optional<Beneath> beneath_root(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    fs::path p = path.lexically_normal();
    std::lock_guard g(roots_mutex);
    for (const Root& root : roots) {
        auto [r, q] = std::mismatch(root.path.begin(), root.path.end(), p.begin(), p.end());
        if (r != root.path.end()) continue;
        fs::path rel;
        for (; q != p.end(); ++q)
            if (!q->empty() && *q != ".") rel /= *q;
        if (rel.empty()) continue;  // the root itself: the player's choice, reached as it is
        if (!root.own) return std::nullopt;
        return Beneath{root.path, rel};
    }
    return std::nullopt;
}

// For the functions meant for the own trees alone: a path elsewhere is refused, never resolved.
Result<Beneath> own_path(const fs::path& path) {
    if (auto at = beneath_root(path)) return std::move(*at);
    return fail(AppError::io(path.native() + ": not in the launcher's own folders"));
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A lock of the open folder `dir`, held from the look at what stands in a folder's place to its
// repair: walkers that meet the same link or stray file at once (the files of one download batch,
// or the launcher and the command line) would otherwise remove or keep aside the fresh folder
// another of them made meanwhile. Each walker opened `dir` itself, so threads exclude each other too.
class FolderRepairLock {
public:
    static Result<FolderRepairLock> take(int dir, const fs::path& shown) {
        while (::flock(dir, LOCK_EX) != 0)
            if (errno != EINTR) return fail(errno_at(shown));
        return FolderRepairLock(dir);
    }
    FolderRepairLock(FolderRepairLock&& o) noexcept : dir_(std::exchange(o.dir_, -1)) {}
    FolderRepairLock& operator=(FolderRepairLock&&) = delete;
    ~FolderRepairLock() {
        if (dir_ >= 0) ::flock(dir_, LOCK_UN);
    }

private:
    explicit FolderRepairLock(int dir) : dir_(dir) {}
    int dir_;
};

// Opens `name` in `dir` as a folder. A link or special file in its place is removed (a regular
// file kept aside) and, like a missing folder, made fresh when `create` is yes; otherwise either
// reads as absent.
Result<UniqueFd> step(int dir, const std::string& name, Create create, const fs::path& shown) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd f{::openat(dir, name.c_str(), folder_flags)};
        if (f.fd >= 0) return f;
        int e = errno;
        if (e != ENOENT && e != ELOOP && e != ENOTDIR) return fail(errno_at(shown, e));
        if (create == Create::no) return fail(errno_at(shown, ENOENT));
        if (e != ENOENT) {
            const auto repair = TRY(FolderRepairLock::take(dir, shown.parent_path()));
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return fail(errno_at(shown));
            }
            if (S_ISDIR(st.st_mode)) continue;  // made by someone else meanwhile
            if (S_ISREG(st.st_mode)) {
                // A stray file never stops us, and is never thrown away: it is kept beside the folder.
                const fs::path kept = TRY(move_aside_at(dir, name, shown));
                log::line("Kept the file found where the folder {} belongs as {}", shown.native(), kept.native());
            } else {
                if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_at(shown));
                log::line("Removed a link or special file where the folder {} belongs", shown.native());
            }
        }
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_at(shown));
    }
    return fail(errno_at(shown, ELOOP));
}

// Opens the folder `rel` beneath the open root `dir`.
Result<UniqueFd> walk(UniqueFd dir, const Beneath& at, const fs::path& rel, Create create) {
    if (rel.empty()) return dir;
    // One call when every folder is already there and none is a link.
    open_how how{};
    how.flags = folder_flags & ~O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how)); fd >= 0)
        return UniqueFd{fd};
    fs::path shown = at.root;
    for (const fs::path& part : rel) {
        shown /= part;
        dir = TRY(step(dir.fd, part.native(), create, shown));
    }
    return dir;
}

// Outside the own roots, and for a root itself, folders are made as the plain call makes them.
Status make_plainly(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(dir.native() + ": " + ec.message()));
    return {};
}

// A root's own path is the player's or the system's choice, so it is followed as it is.
Result<UniqueFd> open_root(const fs::path& root, Create create) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    UniqueFd f{::open(root.c_str(), flags)};
    if (f.fd < 0 && errno == ENOENT && create == Create::yes) {
        TRY(make_plainly(root));
        f = UniqueFd{::open(root.c_str(), flags)};
    }
    if (f.fd < 0) return fail(errno_at(root));
    return f;
}

void add_root(const fs::path& folder, bool own) {
    fs::path r = folder.lexically_normal();
    if (!r.is_absolute()) return;
    if (!r.has_filename() && r != r.root_path()) r = r.parent_path();  // no trailing separator
    std::lock_guard g(roots_mutex);
    if (std::find_if(roots.begin(), roots.end(), [&](const Root& x) { return x.path == r; }) != roots.end()) return;
    roots.push_back(Root{std::move(r), own});
    // The deepest folder that holds a path decides how it is reached.
    std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) {
        return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
    });
}

}  // namespace

void add_own_root(const fs::path& root) { add_root(root, true); }
void add_player_folder(const fs::path& folder) { add_root(folder, false); }

Result<Entry> open_parent_beneath(const fs::path& root, const fs::path& rel) {
    const UniqueFd top = TRY(open_root(root, Create::yes));
    const fs::path normal = rel.lexically_normal();
    UniqueFd dir{::fcntl(top.fd, F_DUPFD_CLOEXEC, 0)};
    if (dir.fd < 0) return fail(errno_at(root));
    fs::path prefix;
    for (const fs::path& part : normal.parent_path()) {
        if (part.empty() || part == ".") continue;
        prefix /= part;
        // Each folder is looked up from the top, so a link that stays inside is followed.
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0;; ++attempt) {
            int fd = static_cast<int>(::syscall(SYS_openat2, top.fd, prefix.c_str(), &how, sizeof how));
            if (fd >= 0) {
                dir = UniqueFd{fd};
                break;
            }
            if (errno == EXDEV || errno == ELOOP)
                return fail(AppError::io((root / prefix).native() + ": leads out of " + root.native()));
            if (errno != ENOENT || attempt > 0) return fail(errno_at(root / prefix));
            if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_at(root / prefix));
        }
    }
    fs::path name = normal.filename();
    if (name.empty() || name == "." || name == "..") return fail(errno_at(root / rel, EINVAL));
    return Entry{std::move(dir), name.native(), root / rel};
}

namespace {

Result<Entry> open_parent_in(const Beneath& at, const fs::path& path, Create create) {
    UniqueFd root = TRY(open_root(at.root, create));
    UniqueFd dir = TRY(walk(std::move(root), at, at.rel.parent_path(), create));
    return Entry{std::move(dir), at.rel.filename().native(), path};
}

}  // namespace

Result<Entry> open_parent(const fs::path& path, Create create) {
    if (auto at = beneath_root(path)) return open_parent_in(*at, path, create);
    if (create == Create::yes && path.has_parent_path()) TRY(make_plainly(path.parent_path()));
    return Entry{UniqueFd{}, path.native(), path};
}

Result<UniqueFd> open_folder(const fs::path& path, Create create) {
    if (auto at = beneath_root(path)) {
        UniqueFd root = TRY(open_root(at->root, create));
        return walk(std::move(root), *at, at->rel, create);
    }
    return open_root(path, create);
}

namespace {

// As the kernel bounds the links of one lookup.
constexpr int max_links = 40;

// The text of the link at `link`; errors name `shown`.
Result<std::string> link_text(const fs::path& link, const fs::path& shown) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(errno_at(shown));
    if (static_cast<std::size_t>(n) == buf.size()) return fail(errno_at(shown, ENAMETOOLONG));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<fs::path> leads_to(const fs::path& path) {
    fs::path whole = path;
    if (!whole.is_absolute()) {
        std::error_code ec;
        whole = fs::current_path(ec) / path;
        if (ec) return fail(AppError::from_io(ec, path.native()));
    }
    struct Part {
        std::string name;
        bool from_link;  // named by a link, so it must be there
    };
    std::deque<Part> todo;
    auto walk_next = [&](const fs::path& p, bool from_link) {
        std::vector<Part> parts;
        for (const auto& c : p.relative_path()) parts.push_back({c.native(), from_link});
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    walk_next(whole, false);
    fs::path at = "/";  // the folder reached: there, and holding no link
    std::vector<std::string> missing;  // what follows it as written
    int links = 0;
    while (!todo.empty()) {
        const Part part = std::move(todo.front());
        todo.pop_front();
        if (part.name.empty() || part.name == ".") continue;
        if (part.name == "..") {
            if (missing.empty()) at = at.parent_path();
            else missing.pop_back();
            continue;
        }
        if (!missing.empty()) {
            missing.push_back(part.name);
            continue;
        }
        const fs::path next = at / part.name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT && !part.from_link) {
                missing.push_back(part.name);
                continue;
            }
            return fail(errno_at(path));
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > max_links) return fail(errno_at(path, ELOOP));
            const std::string target = TRY(link_text(next, path));
            if (target.empty()) return fail(errno_at(path, ENOENT));
            if (target.front() == '/') at = "/";
            walk_next(target, true);
            continue;
        }
        const bool more = std::ranges::any_of(todo, [](const Part& p) { return !p.name.empty(); });
        if (!S_ISDIR(st.st_mode) && more) return fail(errno_at(path, ENOTDIR));
        at = next;
    }
    for (const auto& name : missing) at /= name;
    return at;
}

Status make_folders(const fs::path& path) {
    TRY(open_folder(path, Create::yes));
    return {};
}

Status rename(const fs::path& from, const fs::path& to) {
    Entry source = TRY(open_parent(from, Create::no));
    Entry target;
    if (from.parent_path() == to.parent_path() && source.dir.fd >= 0) {
        UniqueFd same{::fcntl(source.dir.fd, F_DUPFD_CLOEXEC, 0)};
        if (same.fd < 0) return fail(errno_at(to));
        target = Entry{std::move(same), to.filename().native(), to};
    } else {
        target = TRY(open_parent(to, Create::yes));
    }
    if (::renameat(source.at(), source.name.c_str(), target.at(), target.name.c_str()) != 0)
        return fail(errno_at(errno == ENOENT ? from : to));
    return {};
}

Result<std::vector<std::string>> list_folder(int dir, const fs::path& shown) {
    UniqueFd own{::fcntl(dir, F_DUPFD_CLOEXEC, 0)};
    if (own.fd < 0) return fail(errno_at(shown));
    DIR* d = ::fdopendir(own.fd);
    if (!d) return fail(errno_at(shown));
    own.release();
    // A duplicate shares its offset with `dir`: read from the start.
    ::rewinddir(d);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int read_error = errno;
    ::closedir(d);
    if (read_error != 0) return fail(errno_at(shown, read_error));
    return names;
}

Status remove_at(int dir, const std::string& name, const fs::path& shown) {
    const fs::path& about = shown.empty() ? fs::path(name) : shown;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_at(about));
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub{::openat(dir, name.c_str(), folder_flags)};
        if (sub.fd < 0) return fail(errno_at(about));
        TRY(empty_folder(sub.fd, about));
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_at(about));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(errno_at(about));
    }
    return {};
}

Status empty_folder(int dir, const fs::path& shown) {
    for (const auto& name : TRY(list_folder(dir, shown))) TRY(remove_at(dir, name, shown / name));
    return {};
}

Status remove_tree(const fs::path& path) {
    auto parent = open_parent(path, Create::no);
    if (!parent) return {};  // a folder on the way is missing or not ours: nothing to remove
    return remove_tree(*parent);
}

Status remove_tree(const Entry& at) { return remove_at(at.at(), at.name, at.path); }

Result<std::optional<std::uint64_t>> claim_file_at(int dir, const std::string& name, const fs::path& shown) {
    using Length = std::optional<std::uint64_t>;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Length{};
        return fail(errno_at(shown));
    }
    if (S_ISREG(st.st_mode)) return Length{static_cast<std::uint64_t>(st.st_size)};
    TRY(remove_at(dir, name, shown));
    log::line("Removed {} where the file {} belongs", S_ISDIR(st.st_mode) ? "a folder" : "a link or special file",
              shown.native());
    return Length{};
}

Result<std::optional<std::uint64_t>> claim_file(const fs::path& path) {
    auto at = open_parent_in(TRY(own_path(path)), path, Create::no);
    if (!at) return std::optional<std::uint64_t>{};
    return claim_file_at(at->at(), at->name, path);
}

Result<fs::path> move_aside_at(int dir, const std::string& name, const fs::path& shown) {
    using namespace std::chrono;
    const auto now = std::max<std::int64_t>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    // Never over an earlier copy kept in the same second.
    for (int n = 1;; ++n) {
        const std::string bad = n == 1 ? fmt::format(".bad-{}", now) : fmt::format(".bad-{}-{}", now, n);
        if (::renameat2(dir, name.c_str(), dir, (name + bad).c_str(), RENAME_NOREPLACE) == 0)
            return fs::path(shown.native() + bad);
        if (errno != EEXIST) return fail(errno_at(shown));
    }
}

Result<UniqueFd> open_regular(const fs::path& path, Links links) {
    // Non-blocking, so that a pipe never stalls us; regular files ignore the flag.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd f{::open(path.c_str(), flags)};
    if (f.fd < 0) return fail(errno == ELOOP ? not_regular(path) : errno_at(path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_at(path));
    if (S_ISDIR(st.st_mode)) return fail(errno_at(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    return f;
}

Result<UniqueFd> open_regular_beneath(int dir, const fs::path& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd f{static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how))};
    if (f.fd < 0) return fail(errno == ELOOP ? not_regular(rel) : errno_at(rel));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_at(rel));
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? errno_at(rel, EISDIR) : not_regular(rel));
    return f;
}

Result<UniqueFd> open_for_write(const fs::path& path, WriteMode mode) {
    Entry at = TRY(open_parent(path, Create::yes));
    return open_for_write(at, mode);
}

Result<UniqueFd> open_for_write(const Entry& at, WriteMode mode) {
    const int dir = at.at();
    const char* p = at.name.c_str();
    const int base = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode == WriteMode::append) {
        UniqueFd f{::openat(dir, p, base | O_APPEND)};
        if (f.fd < 0) return fail(errno == ELOOP || errno == ENXIO ? not_regular(at.path) : errno_at(at.path));
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return fail(errno_at(at.path));
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(not_regular(at.path));
        TRY(make_blocking(f.fd, at.path));
        return f;
    }
    // The first try takes what is there when it is our own regular file; anything else is
    // removed (the link itself, never its target) and the file made afresh, exclusively.
    for (int flags : {base | O_CREAT, base | O_CREAT | O_EXCL}) {
        UniqueFd f{::openat(dir, p, flags, 0666)};
        if (f.fd >= 0) {
            struct stat st {};
            if (::fstat(f.fd, &st) != 0) return fail(errno_at(at.path));
            if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
                if (::ftruncate(f.fd, 0) != 0) return fail(errno_at(at.path));
                TRY(make_blocking(f.fd, at.path));
                return f;
            }
        } else if (errno == EISDIR || (flags & O_EXCL) || (errno != ELOOP && errno != ENXIO)) {
            // A folder is never removed here; a second planting between our two opens fails.
            return fail(errno_at(at.path));
        }
        if (::unlinkat(dir, p, 0) != 0 && errno != ENOENT) return fail(errno_at(at.path));
    }
    return fail(not_regular(at.path));
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
    UniqueFd f = TRY(open_for_write(path, WriteMode::truncate));
    return write_all(f.fd, data, path);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
    UniqueFd f = TRY(open_regular(path, links));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_at(path));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large(path));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_at(path));
        }
        if (n == 0) break;
        // The file may grow while we read it.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(too_large(path));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_all(int fd, std::string_view data, const fs::path& shown) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_at(shown));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status make_executable(const std::filesystem::path& path) {
    UniqueFd f = TRY(open_regular(path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || ::fchmod(f.fd, (st.st_mode & 07777) | 0755) != 0) return fail(errno_at(path));
    return {};
}

}  // namespace qelm::files
