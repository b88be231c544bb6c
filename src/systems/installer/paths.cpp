/*
 * Guards where manifest paths may land, reads and writes shared-tree files only after clearing
 * whatever non-regular entry stands in their place, and merges asset trees, comparing contents
 * first so identical files are not rewritten.
 */
#include "systems/installer/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"

namespace qelm::installer {

namespace fs = std::filesystem;

// Traces: "a\\./b" becomes "a/./b"; the "." after "a" is dropped, giving base/a/b. "./a" is
// refused because "." comes first, "a//b" collapses its empty part, and "a/.." is refused. A ':'
// anywhere is refused, which also stops drive letters such as "C:x". Because at least one part is
// required, the result is never `base` itself.
Result<fs::path> safe_join(const fs::path& base, std::string_view relative) {
    std::string text(relative);
    for (char& c : text)
        if (c == '\\') c = '/';
    auto refuse = [&] { return fail(AppError::integrity(fmt::format("unsafe path in manifest: {}", text))); };
    if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) return refuse();

    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty()) continue;
        if (part == "..") return refuse();
        if (part == ".") {
            if (parts.empty()) return refuse();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return refuse();
    fs::path out = base;
    for (auto part : parts) out /= part;
    return out;
}

fs::path servers_dir(const fs::path& data_root) { return data_root / "shared" / "servers"; }

Result<std::string> read_shared_file(const fs::path& path, std::uint64_t max_bytes) {
    // A false claim means nothing regular is there, which is reported as ENOENT so callers see an
    // absent file. A failing claim passes its own error through.
    if (!TRY(files::claim_file(path))) return fail(AppError::from_errno(ENOENT, path.native()));
    return fsutil::read_file(path, max_bytes);
}

Status write_shared_file(const fs::path& path, std::string_view data) {
    TRY(files::claim_file(path));
    // The claim comes first so the write never goes through a link or into a special file standing
    // at `path`.
    return fsutil::write_file(path, data);
}

namespace {

// Same length and same bytes, read piece by piece from two regular files (opened as
// `open_regular` does); anything else in either place is never the same.
bool same_file_content(const fs::path& a, const fs::path& b) {
    // Sizes are compared by fstat before any byte is read, so files of different lengths cost no
    // reads.
    auto fa = fsutil::open_regular(a), fb = fsutil::open_regular(b);
    if (!fa || !fb) return false;
    struct stat sa {
    }, sb{};
    if (::fstat(fa->get(), &sa) != 0 || ::fstat(fb->get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        ssize_t na = ::read(fa->get(), ba.data(), ba.size());
        if (na < 0 && errno == EINTR) continue;
        // A read error on `a` counts as different. At `a`'s end, `b` must also be at its end.
        if (na <= 0) return na == 0 && ::read(fb->get(), bb.data(), 1) == 0;
        // Regular files answer whole pieces until their end.
        if (::read(fb->get(), bb.data(), static_cast<std::size_t>(na)) != na) return false;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    }
}

}  // namespace

Status merge_asset_dir(const fs::path& source, const fs::path& target, bool only_prefixed) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", source.native(), ec.message())));
    bool made = false;
    // `increment(ec)` reports failures through `ec`, which the next pass checks before touching
    // the entry.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(AppError::io(fmt::format("{}: {}", source.native(), ec.message())));
        const fs::directory_entry& entry = *it;
        fs::path dest = target / entry.path().filename();
        auto kind = entry.symlink_status(ec).type();
        if (ec) return fail(AppError::io(fmt::format("{}: {}", entry.path().native(), ec.message())));
        if (kind == fs::file_type::directory) {
            // `only_prefixed` carries into subfolders, but folders themselves are entered whatever
            // their names.
            TRY(merge_asset_dir(entry.path(), dest, only_prefixed));
            continue;
        }
        if (kind != fs::file_type::regular) continue;  // links and special files are not ours to copy
        if (only_prefixed && !text::decode_lossy(entry.path().filename().native()).starts_with("tovrik_")) continue;
        // Made from the data root, never through a link: a link in its place is replaced.
        if (!std::exchange(made, true)) TRY(files::make_folders(target));
        if (same_file_content(entry.path(), dest)) continue;
        TRY(fsutil::copy_file(entry.path(), dest));
    }
    return {};
}

}  // namespace qelm::installer
