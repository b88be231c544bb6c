#include "systems/installer/resources.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/fsutil/tree.hpp"
#include "systems/installer/paths.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

std::string_view first_component(std::string_view name) { return name.substr(0, name.find('/')); }

// Most resources are small, so creating their files takes the time rather than inflating
// them: a few readers write them at once when there are enough.
constexpr std::size_t max_extract_readers = 4;
constexpr std::size_t entries_per_reader = 128;

Result<zip::Archive> open_jar(const fs::path& client_jar) {
    files::UniqueFd jar = TRY(fsutil::open_regular(client_jar));
    auto archive = zip::Archive::open_fd(jar.get());
    if (!archive) return fail(AppError::from_zip(archive.error()));
    (void)jar.release();  // the archive owns it now
    return std::move(*archive);
}

// Creates the entry's file under `target` and writes it piece by piece, so no entry, however
// large, is held whole in memory.
Status write_entry(const zip::Archive& archive, std::size_t index, const fs::path& target) {
    auto entry = archive.open_entry(index);
    if (!entry) return fail(AppError::from_zip(entry.error()));
    // Its folders are made on the way, from the data root and never through a link.
    files::UniqueFd out = TRY(fsutil::open_for_write(target, fsutil::WriteMode::truncate));
    if (auto written = entry->write_to(out.get(), target, zip::max_entry_bytes); !written) {
        const zip::ReadError& e = written.error();
        if (e.kind == zip::ReadError::Kind::too_large)
            return fail(AppError::invalid(fmt::format("the client jar's entry `{}` is larger than {} MiB",
                                                      archive.name(index), zip::max_entry_bytes >> 20)));
        if (e.kind == zip::ReadError::Kind::cancelled) return fail(AppError::cancelled());
        return fail(AppError::io(e.message));
    }
    return {};
}

// Entries that write one file twice, or a file where another needs a folder, give a result
// that depends on their order: such a jar is written by one reader.
bool independent(const std::vector<std::pair<std::size_t, std::string>>& wanted) {
    std::unordered_set<std::string> files, folders;
    for (const auto& [index, name] : wanted) {
        fs::path p = fs::path(name).lexically_normal();
        if (!p.has_filename() || !files.insert(p.native()).second) return false;
        // A folder already seen brought its own ancestors.
        for (p = p.parent_path(); !p.empty() && folders.insert(p.native()).second; p = p.parent_path()) {}
    }
    return std::none_of(files.begin(), files.end(), [&](const std::string& f) { return folders.contains(f); });
}

// The entries to write, shared by the readers, which take them in order. The failure of the
// earliest entry wins, as if they were written one by one: every entry before a failed one
// has been taken already, and is still written (or meets the same cancel).
struct Extraction {
    const fs::path& staging;
    std::vector<std::pair<std::size_t, std::string>> wanted;  // the index in the jar, the name
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::size_t failed_at = SIZE_MAX;  // guarded by m, with `error`
    std::optional<AppError> error;

    void read_with(const zip::Archive& archive) {
        for (std::size_t k = next++; k < wanted.size(); k = next++) {
            {
                std::lock_guard lock(m);
                if (k > failed_at) return;
            }
            auto written = write_entry(archive, wanted[k].first, staging / wanted[k].second);
            if (written) continue;
            std::lock_guard lock(m);
            if (k < failed_at) {
                failed_at = k;
                error = std::move(written.error());
            }
            return;
        }
    }
};

// How many readers beside the calling thread share a list of `n` files.
std::size_t extra_readers(std::size_t n) { return std::min(max_extract_readers, 1 + n / entries_per_reader) - 1; }

// Runs `read(i)` for i = 1..extra on the blocking pool and `read(0)` on this thread, and
// returns only once every one has ended, whatever happens here (they use what the caller's
// frame holds); then rethrows what one threw.
template <class Read>
void run_readers(std::size_t extra, const Read& read) {
    std::vector<std::future<void>> running;
    std::exception_ptr thrown;
    try {
        for (std::size_t i = 1; i <= extra; ++i) running.push_back(runtime::post_blocking([&read, i] { read(i); }));
        read(0);
    } catch (...) {
        thrown = std::current_exception();
    }
    for (auto& r : running) r.wait();
    if (thrown) std::rethrow_exception(thrown);
    for (auto& r : running) r.get();
}

// The jar's entries the resources keep, by index and name, in the central directory's order.
std::vector<std::pair<std::size_t, std::string>> resource_entries(const zip::Archive& archive) {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        std::string name = archive.name(i);
        if (name.ends_with('/') || name.ends_with('\\')) continue;
        if (is_safe_entry_name(name) && is_resource_entry(name)) out.emplace_back(i, std::move(name));
    }
    return out;
}

}  // namespace

std::string resources_marker(std::string_view client_sha1) { return fmt::format("{}:{}", 2, client_sha1); }

bool marker_matches(const fs::path& marker, std::string_view expected) {
    auto text = read_shared_file(marker, 1 << 20);
    return text && text::trim(*text) == expected;
}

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
    return first == "assets" || first == "data" || name == "pack.mcmeta" || name == "version.json";
}

Status extract_vanilla_resources(const fs::path& client_jar, const fs::path& resources_dir, std::string_view marker) {
    fs::path staging = resources_dir;
    staging.replace_extension("partial");
    TRY(fsutil::remove_tree(staging));

    Status staged = [&]() -> Status {
        TRY(files::make_folders(staging));
        auto archive = TRY(open_jar(client_jar));
        Extraction x{staging, resource_entries(archive)};

        // More readers, each with a handle of its own on the jar; one that cannot open it is left out.
        std::vector<zip::Archive> own;
        for (std::size_t i = independent(x.wanted) ? extra_readers(x.wanted.size()) : 0; i > 0; --i) {
            auto a = open_jar(client_jar);
            if (!a) break;
            own.push_back(std::move(*a));
        }
        run_readers(own.size(), [&](std::size_t i) { x.read_with(i == 0 ? archive : own[i - 1]); });
        if (x.error) return fail(std::move(*x.error));

        TRY(files::make_folders(resources_dir));  // a stray file in its place is kept aside, never removed
        TRY(fsutil::remove_tree(resources_dir));
        return files::rename(staging, resources_dir);
    }();
    if (!staged) {
        // A failure or a cancel takes back what it wrote, so no half extraction is left behind.
        (void)fsutil::remove_tree(staging);
        return staged;
    }
    return write_shared_file(resources_dir / extracted_marker_file, marker);
}

Result<bool> resources_match(const fs::path& client_jar, const fs::path& resources_dir) {
    auto archive = open_jar(client_jar);
    auto dir = files::open_folder(resources_dir, files::Create::no);
    if (!archive || !dir) return false;
    // A name the jar holds twice was written by its last entry.
    std::map<fs::path, std::size_t> last;
    for (const auto& [index, name] : resource_entries(*archive)) last[fs::path(name).lexically_normal()] = index;
    std::vector<std::pair<fs::path, zip::EntryCheck>> wanted;
    wanted.reserve(last.size());
    for (const auto& [name, index] : last) {
        auto check = archive->check_of(index);
        if (!check) return false;
        wanted.emplace_back(name, *check);
    }

    // Files are opened and read by a few readers at once, as the extraction writes them.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> same{true};
    std::atomic<bool> cancelled{false};
    auto check_files = [&](std::size_t) {
        for (std::size_t k = next++; k < wanted.size() && same; k = next++) {
            std::expected<bool, zip::ReadError> matches = false;
            if (auto file = files::open_regular_beneath(dir->get(), wanted[k].first))
                matches = zip::file_matches(file->get(), wanted[k].second);
            if (!matches) cancelled = true;  // the only way a check fails
            if (!matches || !*matches) same = false;
        }
    };
    run_readers(extra_readers(wanted.size()), check_files);
    if (cancelled) return fail(AppError::cancelled());
    return same.load();
}

Result<ServerJar> server_jar_path(const fs::path& data_root, std::string_view version, const mojang::Artifact& server) {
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
