/*
 * Reads Mojang's Java runtime index and one component's manifest into typed records, turns the
 * manifest into a RuntimePlan of download items, and later builds the runtime's folders, links,
 * executable bits and marker on disk. prepare_runtime fetches the index, falling back to its
 * cached copy when the fetch fails. It then picks the manifest for "linux" and the component,
 * fetches it against the index's SHA-1, and resolves every target path through links already on
 * disk. create_links_and_marker repeats those containment checks at write time. It writes the
 * marker only after every earlier step succeeded, and that marker is what the next prepare_runtime
 * compares to decide trust.
 */
#include "systems/installer/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/mojang.hpp"
#include "systems/installer/paths.hpp"
#include "systems/installer/resources.hpp"

namespace qelm::installer::runtime {
namespace {

namespace fs = std::filesystem;

using json::def;
using json::opt;
using json::req;

// One entry of an index list; only its manifest download is read from it.
struct ComponentEntry {
    Download manifest;
    static const json::Reader<ComponentEntry> codec;
};
constexpr auto component_entry =
    json::describe<ComponentEntry>({"ComponentEntry"}, req("manifest", &ComponentEntry::manifest));
constinit const json::Reader<ComponentEntry> ComponentEntry::codec = json::reader<component_entry>;

struct RawDownloads {
    Download raw;
    static const json::Reader<RawDownloads> codec;
};
constexpr auto raw_downloads = json::describe<RawDownloads>({"RawDownloads"}, req("raw", &RawDownloads::raw));
constinit const json::Reader<RawDownloads> RawDownloads::codec = json::reader<raw_downloads>;

// The entry's type decides which optional member is required: "file" needs downloads, "link" needs
// target; executable defaults to false when absent.
struct RawEntry {
    std::string type;
    bool executable = false;
    std::optional<RawDownloads> downloads;
    std::optional<std::string> target;
    static const json::Reader<RawEntry> codec;
};
constexpr auto raw_entry =
    json::describe<RawEntry>({"RawEntry"}, req("type", &RawEntry::type), def("executable", &RawEntry::executable),
                             opt("downloads", &RawEntry::downloads), opt("target", &RawEntry::target));
constinit const json::Reader<RawEntry> RawEntry::codec = json::reader<raw_entry>;

struct RawManifest {
    std::map<std::string, RawEntry> files;  // byte order; a path given twice keeps its last entry
    static const json::Reader<RawManifest> codec;
};
constexpr auto raw_manifest = json::describe<RawManifest>({"RawManifest"}, req("files", &RawManifest::files));
constinit const json::Reader<RawManifest> RawManifest::codec = json::reader<raw_manifest>;

using Index = std::map<std::string, std::map<std::string, std::vector<ComponentEntry>>>;

// Exactly 40 characters, each a hex digit of either case, so "ABC…" passes and a 39-digit value
// fails; size and url are not checked.
bool is_sha1_hex(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Component by component, on lexical normal forms.
bool is_within(const fs::path& path, const fs::path& root) {
    // Both sides are normalized first, so "/r/a/../b" counts as "/r/b"; the path may be longer
    // than the root, and an empty root accepts every path.
    fs::path p = normalize_lexically(path), r = normalize_lexically(root);
    auto pi = p.begin();
    // Components are compared whole, so "/rx" is not within "/r"; running out of path first means
    // it is an ancestor, which fails.
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return false;
    return true;
}

// Where a path really leads once the links already on disk are followed.
Result<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    // The existing prefix is resolved through its links and the rest is kept as written, so a
    // target that does not exist yet still resolves.
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return fail(AppError::from_io(ec, path.native()));
    return real;
}

// The parent of a path under the runtime folder must stay inside it through existing links.
Status check_parent(const fs::path& runtime_real, const fs::path& joined, const AppError& refusal) {
    // Only the parent is resolved: the target itself may be missing or about to be replaced, but
    // the folder it is written through must lead back into the runtime.
    fs::path parent = TRY(resolved(joined.parent_path()));
    if (!is_within(parent, runtime_real)) return fail(refusal);
    return {};
}

AppError unsafe_path(std::string_view path) {
    return AppError::integrity(fmt::format("unsafe path in Java runtime manifest: {}", path));
}
AppError escapes(std::string_view path) {
    return AppError::integrity(fmt::format("Java runtime link {} escapes the runtime", path));
}

}  // namespace

// All three fields are required; a missing one fails the whole read.
constexpr auto download = json::describe<Download>({"Download"}, req("sha1", &Download::sha1),
                                                   req("size", &Download::size), req("url", &Download::url));
constinit const json::Reader<Download> Download::codec = json::reader<download>;

// Segments are split on either separator and any ".." fails, even "a/../b" which would stay
// inside; empty and "." segments pass, so "a//b" is accepted.
bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string_view::npos)
        return false;
    while (!path.empty()) {
        auto cut = path.find_first_of("/\\");
        if (path.substr(0, cut) == "..") return false;
        path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    }
    return true;
}

// The component names both a folder and "<component>.json", so it must be a single segment: "a/b",
// "." and ".." all fail.
bool is_safe_component(std::string_view component) {
    return is_safe_relative_path(component) && component != "." &&
           component.find_first_of("/\\") == std::string_view::npos;
}

fs::path runtimes_dir(const fs::path& data_root) { return data_root / "shared" / "runtimes"; }

// Looks up the platform key, then the component, and takes the first entry of its list; a missing
// key or an empty list gives not_found.
Result<Download> parse_runtime_index(std::string_view text, std::string_view component) {
    Index index = TRY(api::read_answer<Index>(text));
    auto os = index.find(std::string(platform));
    if (os != index.end()) {
        auto c = os->second.find(std::string(component));
        if (c != os->second.end() && !c->second.empty()) return c->second.front().manifest;
    }
    return fail(AppError::not_found(fmt::format("Mojang has no Java runtime {} for {}", component, platform)));
}

// The map iterates in byte order, which is why each layout list is ascending; one bad path or
// unknown type fails the whole manifest.
Result<RuntimeLayout> parse_runtime_manifest(std::string_view text) {
    RawManifest raw = TRY(api::read_answer<RawManifest>(text));
    RuntimeLayout layout;
    for (auto& [path, entry] : raw.files) {
        if (!is_safe_relative_path(path)) return fail(unsafe_path(path));
        if (entry.type == "file") {
            if (!entry.downloads)
                return fail(AppError::integrity(fmt::format("Java runtime file {} has no download", path)));
            Download& d = entry.downloads->raw;
            if (!is_sha1_hex(d.sha1)) return fail(AppError::integrity(fmt::format("bad checksum for {}", path)));
            layout.files.push_back({path, std::move(d.sha1), std::move(d.url), d.size, entry.executable});
        } else if (entry.type == "link") {
            if (!entry.target)
                return fail(AppError::integrity(fmt::format("Java runtime link {} has no target", path)));
            layout.links.push_back({path, std::move(*entry.target)});
        } else if (entry.type == "directory") {
            layout.directories.push_back(path);
        } else {
            return fail(AppError::integrity(fmt::format("unknown entry type {} in Java runtime manifest", entry.type)));
        }
    }
    return layout;
}

// The strict "<" keeps the first of equally short paths, in the files' order.
std::optional<std::string> find_java_executable(const std::vector<RuntimeFile>& files) {
    const RuntimeFile* best = nullptr;
    for (const auto& f : files) {
        // "sbin/java" matches neither form, while "x/bin/java" (10 characters) would lose to
        // "bin/java" (8).
        if (f.path != "bin/java" && !f.path.ends_with("/bin/java")) continue;
        if (!best || f.path.size() < best->path.size()) best = &f;
    }
    if (!best) return std::nullopt;
    return best->path;
}

// Iterating yields "/" as its own root element and an empty element for a trailing separator; a
// ".." with nothing kept is dropped, so "../a" gives "a", "/../a" gives "/a", and "a/b/../c/."
// gives "a/c".
fs::path normalize_lexically(const fs::path& path) {
    std::vector<fs::path> kept;
    bool rooted = false;
    for (const auto& part : path) {
        if (part == "/") {
            rooted = true;
            continue;
        }
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    fs::path out = rooted ? fs::path("/") : fs::path();
    for (auto& k : kept) out /= k;
    return out;
}

Result<RuntimePlan> prepare_runtime(const http::Client& client, const Endpoints& endpoints, const fs::path& data_root,
                                    std::string_view component) {
    // Checked before anything is fetched or joined, since the component becomes a folder and a
    // file name below.
    if (!is_safe_component(component)) return fail(AppError::integrity("bad Java runtime component"));
    const fs::path dir = runtimes_dir(data_root);
    const fs::path cached_index = dir / index_cache_file;

    std::string index_text;
    auto body = mojang::get_body(client, endpoints.mojang_meta + std::string(index_path));
    // A failed fetch uses the cached index only when cached_fallback yields one; otherwise the
    // transport error is mapped and returned.
    if (!body) {
        auto cached = mojang::cached_fallback(body.error(), cached_index);
        if (!cached) return fail(api::map_transport_error(body.error()));
        log::line("[installer] java runtime index unreachable ({}); using cached copy", body.error().message);
        index_text = std::move(*cached);
    } else {
        TRY(files::make_folders(dir));
        (void)write_shared_file(cached_index, *body);  // only a fallback for later
        index_text = std::move(*body);
    }

    Download manifest = TRY(parse_runtime_index(index_text, component));
    // The manifest must match the SHA-1 the index gives it and is kept as "<component>.json"
    // beside the index.
    std::string manifest_text =
        TRY(mojang::fetch_checked_json(client, manifest.url, manifest.sha1, dir / fmt::format("{}.json", component)));

    RuntimePlan plan;
    plan.layout = TRY(parse_runtime_manifest(manifest_text));
    plan.runtime_dir = dir / component;
    // The manifest's SHA-1 is the marker, so a changed manifest stops matching an older runtime's
    // marker.
    plan.marker = manifest.sha1;
    // Its folders are made first (beneath the data root a link in their place is replaced, never
    // followed), so the checks below look at what will be written to.
    TRY(files::make_folders(plan.runtime_dir));
    for (const auto& folder : plan.layout.directories)
        TRY(files::make_folders(TRY(safe_join(plan.runtime_dir, folder))));
    // Decided once, before any item is built, and given to every file item alike.
    const bool trusted = marker_matches(plan.runtime_dir / marker_file, plan.marker);

    // Resolved only after the folders exist, so any link already in the runtime's own path is
    // taken into account.
    const fs::path runtime_real = TRY(resolved(plan.runtime_dir));
    plan.items.reserve(plan.layout.files.size());
    for (const auto& f : plan.layout.files) {
        fs::path target = TRY(safe_join(plan.runtime_dir, f.path));
        // safe_join works on the path as written; this catches a folder in the path that is a link
        // leading out of the runtime.
        TRY(check_parent(runtime_real, target, unsafe_path(f.path)));
        DownloadItem item;
        item.hash_kind = HashKind::Sha1;
        item.expected_hash = text::ascii_lower(f.sha1);
        item.url = f.url;
        item.target = std::move(target);
        item.size = f.size;
        item.trust_existing = trusted;
        plan.items.push_back(std::move(item));
    }
    // Searched among files only, so a link named "bin/java" cannot become the executable.
    auto java = find_java_executable(plan.layout.files);
    if (!java) return fail(AppError::integrity(fmt::format("Java runtime {} has no java executable", component)));
    plan.java = TRY(safe_join(plan.runtime_dir, *java));
    return plan;
}

// The steps run in a fixed order: folders, links, a second pass over all links, executable bits,
// and the marker last, so any failure leaves no marker.
Status create_links_and_marker(const fs::path& runtime_dir, const std::vector<std::string>& directories,
                               const std::vector<RuntimeLink>& links, const std::vector<RuntimeFile>& files,
                               std::string_view marker) {
    TRY(files::make_folders(runtime_dir));
    const fs::path runtime_real = TRY(resolved(runtime_dir));
    for (const auto& d : directories) {
        fs::path joined = TRY(safe_join(runtime_dir, d));
        TRY(check_parent(runtime_real, joined, unsafe_path(d)));
        TRY(files::make_folders(joined));
    }
    for (const auto& link : links) {
        fs::path joined = TRY(safe_join(runtime_dir, link.path));
        // A relative link target is read from the link's own folder, so both checks start from
        // there.
        fs::path base = joined.has_parent_path() ? joined.parent_path() : runtime_dir;
        // An absolute target would still lead into the old folder after the data folder moved.
        if (fs::path(link.target).is_absolute() || !is_within(base / link.target, runtime_dir))
            return fail(escapes(link.path));
        // The same test once more through the links already on disk: a chain of links that
        // each look harmless may still lead out.
        fs::path base_real = TRY(resolved(base));
        // Resolves from the real base through existing links, catching targets that only escape
        // once those links are followed.
        fs::path lands = TRY(resolved(base_real / link.target));
        if (!is_within(base_real, runtime_real) || !is_within(lands, runtime_real)) return fail(escapes(link.path));

        // Made in its folder, opened from the data root; a file or link in its place goes first.
        files::Entry at = TRY(files::open_parent(joined, files::Create::yes));
        struct stat st {};
        // lstat-style, so a link in place is removed rather than followed; unlinkat with flag 0
        // fails on a directory, which ends the call with that error.
        if (::fstatat(at.at(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::unlinkat(at.at(), at.name.c_str(), 0) != 0)
            return fail(AppError::from_errno(errno, joined.native()));
        // The target is stored exactly as given, which keeps the runtime relocatable.
        if (::symlinkat(link.target.c_str(), at.at(), at.name.c_str()) != 0)
            return fail(AppError::from_errno(errno, joined.native()));
    }
    // A link made later may turn an earlier one into a way out; none may stay.
    for (const auto& link : links) {
        // Every link is checked again now that all exist, since a later link can sit in an earlier
        // one's path.
        fs::path joined = TRY(safe_join(runtime_dir, link.path));
        fs::path lands = TRY(resolved(joined));
        if (!is_within(lands, runtime_real)) {
            (void)files::remove_tree(joined);
            return fail(escapes(link.path));
        }
    }
    for (const auto& f : files) {
        if (!f.executable) continue;
        // Checked again here because links made above could now redirect a file's parent folder.
        fs::path joined = TRY(safe_join(runtime_dir, f.path));
        TRY(check_parent(runtime_real, joined, unsafe_path(f.path)));
        TRY(fsutil::make_executable(joined));
    }
    // Written last so that an interrupted or failed build is never trusted by the next
    // prepare_runtime.
    return write_shared_file(runtime_dir / marker_file, marker);
}

}  // namespace qelm::installer::runtime
