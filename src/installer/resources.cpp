/*
 * Extracts the vanilla game resources from the client jar, and describes the server jar download.
 * Only jar entries that pass the path-safety check and lie under the resource names are written.
 * They go into a sibling ".partial" directory, which then replaces the resources directory. The
 * marker file is written last, so a matching marker (checked by marker_matches) means a finished
 * extraction.
 */
#include "installer/resources.hpp"

#include <fmt/format.h>

#include "fsutil/fsutil.hpp"
#include "fsutil/tree.hpp"
#include "installer/paths.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

// The whole name when it has no slash: "assets/a/b" gives "assets", "pack.mcmeta" stays as it is.
std::string_view first_component(std::string_view name) { return name.substr(0, name.find('/')); }

}  // namespace

// For client sha1 "abc" the marker is "2:abc".
std::string resources_marker(std::string_view client_sha1) { return fmt::format("{}:{}", 2, client_sha1); }

// The read is capped at 1 MiB (1 << 20). A missing or unreadable file gives false, and whitespace
// around the text is ignored.
bool marker_matches(const fs::path& marker, std::string_view expected) {
    auto text = fsutil::read_file(marker, 1 << 20);
    return text && text::trim(*text) == expected;
}

// Walks the '/'-separated parts, skipping empty and "." ones, and rejects any ".." that would
// climb above the start. "a/../b" passes, "a/../../b" and "/a" fail. A backslash counts as an
// ordinary character.
bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
    std::size_t depth = 0;
    while (!name.empty()) {
        auto cut = name.find('/');
        std::string_view part = name.substr(0, cut);
        name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

bool is_resource_entry(std::string_view name) {
    auto first = first_component(name);
    // Matches by exact first component, so "assetsx/y" is not a resource but "assets/y" is.
    return first == "assets" || first == "data" || name == "pack.mcmeta" || name == "version.json";
}

Status extract_vanilla_resources(const fs::path& client_jar, const fs::path& resources_dir, std::string_view marker) {
    fs::path staging = resources_dir;
    // For "…/resources" the staging directory is "…/resources.partial". A leftover from an
    // interrupted run is removed first.
    staging.replace_extension("partial");
    TRY(fsutil::remove_tree(staging));
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(AppError::from_io(ec));

    files::UniqueFd jar = TRY(fsutil::open_regular(client_jar));
    auto archive = zip::Archive::open_fd(jar.get());
    if (!archive) return fail(AppError::from_zip(archive.error()));
    (void)jar.release();  // the archive owns it now

    for (std::size_t i = 0; i < archive->size(); ++i) {
        std::string name = archive->name(i);
        // Directory entries are skipped, because parent directories are created from each file's
        // path.
        if (name.ends_with('/') || name.ends_with('\\')) continue;
        if (!is_safe_entry_name(name) || !is_resource_entry(name)) continue;
        auto entry = archive->open_entry(i);
        if (!entry) return fail(AppError::from_zip(entry.error()));
        fs::path target = staging / name;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(AppError::from_io(ec));
        // Piece by piece, so no entry, however large, is held whole in memory.
        files::UniqueFd out = TRY(fsutil::open_for_write(target, fsutil::WriteMode::truncate));
        // Output is capped at zip::max_entry_bytes. Going over it is reported as a zip error, and
        // any other failure as I/O.
        if (auto written = entry->write_to(out.get(), zip::max_entry_bytes); !written) {
            const zip::ReadError& e = written.error();
            return fail(e.kind == zip::ReadError::Kind::too_large ? AppError::from_zip(e.message)
                                                                  : AppError::io(e.message));
        }
    }

    // The old tree is removed before the rename. The marker is written only after the rename, so a
    // stop in between leaves no marker and the next check fails.
    TRY(fsutil::remove_tree(resources_dir));
    fs::rename(staging, resources_dir, ec);
    if (ec) return fail(AppError::from_io(ec));
    return fsutil::write_file(resources_dir / extracted_marker_file, marker);
}

Result<ServerJar> server_jar_path(const fs::path& data_root, std::string_view version, const mojang::Artifact& server) {
    // The version must pass the check before it becomes a directory name in
    // servers/<version>/server.jar.
    if (!mojang::is_safe_name(version)) return fail(AppError::integrity("bad Minecraft version"));
    ServerJar out;
    out.path = servers_dir(data_root) / version / "server.jar";
    out.item.hash_kind = HashKind::Sha1;
    out.item.expected_hash = text::ascii_lower(server.sha1);
    out.item.url = server.url;
    out.item.target = out.path;
    out.item.size = server.size;
    out.item.trust_existing = false;
    return out;
}

}  // namespace qelm::installer
