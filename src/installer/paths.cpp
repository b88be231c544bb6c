/*
 * Resolves manifest-relative paths inside a base folder and merges asset folders into shared ones.
 * safe_join rejects any relative path that could leave the base folder. merge_asset_dir copies a
 * tree file by file, skipping copies whose bytes already match.
 */
#include "installer/paths.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "fsutil/fsutil.hpp"
#include "platform/text.hpp"

namespace qelm::installer {

namespace fs = std::filesystem;

// Backslashes count as separators, and empty segments from repeated slashes are dropped. For
// example, "a\\b//c" joins as base/a/b/c, while "./a", "a/../b" and "C:x" are refused. A "." after
// the first kept segment is skipped.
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

namespace {

// Same length and same bytes; two unreadable files count as the same too.
bool same_file_content(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    auto sa = fs::file_size(a, ea), sb = fs::file_size(b, eb);
    if (ea || eb || sa != sb) return false;
    auto ra = fsutil::read_file(a), rb = fsutil::read_file(b);
    if (!ra && !rb) return true;
    return ra && rb && *ra == *rb;
}

}  // namespace

// Directories reached through links are not descended into. With only_prefixed, just files named
// "tovrik_..." are copied, at any depth.
Status merge_asset_dir(const fs::path& source, const fs::path& target, bool only_prefixed) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(AppError::from_io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(AppError::from_io(ec));
        const fs::directory_entry& entry = *it;
        fs::path dest = target / entry.path().filename();
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            TRY(merge_asset_dir(entry.path(), dest, only_prefixed));
            continue;
        }
        if (only_prefixed && !text::decode_lossy(entry.path().filename().native()).starts_with("tovrik_")) continue;
        // The target folder is created only once a file is due for it, so a subtree with nothing
        // to copy leaves no empty folders.
        fs::create_directories(target, ec);
        if (ec) return fail(AppError::from_io(ec));
        // Identical files are left alone, which keeps repeated merges from rewriting every file.
        if (same_file_content(entry.path(), dest)) continue;
        fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(AppError::from_io(ec));
    }
    return {};
}

}  // namespace qelm::installer
