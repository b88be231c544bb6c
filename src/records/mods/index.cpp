#include "records/mods/index.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/store.hpp"

namespace qelm::mods {
namespace fs = std::filesystem;

namespace {

using json::def;
using json::opt;
using json::req;

struct ModIndex {
    std::vector<InstalledMod> mods;
};

constexpr auto mod_index = json::describe<ModIndex>({"ModIndex"}, def("mods", &ModIndex::mods));

}  // namespace

constexpr auto installed_mod =
    json::describe<InstalledMod>({"InstalledMod"}, req("id", &InstalledMod::id), opt("slug", &InstalledMod::slug),
                                 req("name", &InstalledMod::name), req("version", &InstalledMod::version),
                                 req("file_name", &InstalledMod::file_name), def("sha256", &InstalledMod::sha256),
                                 def("depends", &InstalledMod::depends), def("provides", &InstalledMod::provides),
                                 def("dependency", &InstalledMod::dependency), def("source", &InstalledMod::source),
                                 def("installed_at", &InstalledMod::installed_at));
constinit const json::Codec<InstalledMod> InstalledMod::codec = json::codec<installed_mod>;

Result<fs::path> mods_dir(const profiles::ProfileStore& store, std::string_view profile_id) {
    auto profile = TRY(profiles::load_profile(store, profile_id));
    fs::path dir = profiles::instance_dir(store, profile) / "mods";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::from_io(ec, dir.native()));
    return dir;
}

std::vector<InstalledMod> load_index(const fs::path& dir) {
    auto text = fsutil::read_file(dir / index_file_name);
    if (!text) return {};
    auto v = json::parse_value(*text);
    auto idx = v ? mod_index.read(*v) : std::unexpected(v.error());
    if (!idx) return {};
    return std::move(idx->mods);
}

Status save_index(const fs::path& dir, const std::vector<InstalledMod>& mods) {
    return fsutil::write_json_atomic(dir / index_file_name, mod_index.write(ModIndex{mods}));
}

InstalledMod make_installed_mod(const ModMetadata& meta, std::optional<std::string> slug, std::string file_name,
                                std::string sha256, bool dependency, std::string source) {
    InstalledMod m;
    m.id = meta.id;
    m.slug = std::move(slug);
    m.name = meta.name.value_or(meta.id);
    m.version = meta.version;
    m.file_name = std::move(file_name);
    m.sha256 = std::move(sha256);
    m.depends = meta.depends;
    m.provides = meta.provides;
    m.dependency = dependency;
    m.source = std::move(source);
    m.installed_at = fsutil::now_unix();
    return m;
}

ModsDirLock lock_mods_dir(const fs::path& dir) { return fsutil::lock_path(dir); }

Result<std::vector<InstalledMod>> list_installed(const profiles::ProfileStore& store, std::string_view profile_id) {
    fs::path dir = TRY(mods_dir(store, profile_id));
    auto guard = lock_mods_dir(dir);
    return list_installed_locked(dir, guard);
}

Result<std::vector<InstalledMod>> list_installed_locked(const fs::path& dir, const ModsDirLock&) {
    std::vector<InstalledMod> mods = load_index(dir);

    // Records whose file is gone or is no regular file of the folder's own (a link counts as
    // gone), or whose name is not one plain path segment, are dropped; a name from the index
    // is never joined to the folder unchecked.
    std::size_t before = mods.size();
    std::erase_if(mods, [&](const InstalledMod& m) {
        if (!is_plain_file_name(m.file_name)) return true;
        std::error_code ec;
        return !fs::is_regular_file(fs::symlink_status(dir / m.file_name, ec));
    });
    bool changed = mods.size() != before;

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::from_io(ec, dir.native()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an unreadable item ends the walk; what was found still counts
        std::string name = text::decode_lossy(it->path().filename().native());
        if (!fsutil::has_extension(name, "qelmm")) continue;
        if (std::any_of(mods.begin(), mods.end(), [&](const InstalledMod& m) { return m.file_name == name; })) continue;
        // A file above the package limit stays out of the index, like an invalid one.
        auto bytes = fsutil::read_file(it->path(), max_package_bytes);
        if (!bytes) continue;
        auto meta = read_package(*bytes);
        if (!meta) continue;
        mods.push_back(make_installed_mod(*meta, std::nullopt, name, crypto::sha256_hex(*bytes), false, "local"));
        changed = true;
    }
    if (changed) TRY(save_index(dir, mods));

    std::vector<std::pair<std::string, InstalledMod>> keyed;
    keyed.reserve(mods.size());
    for (auto& m : mods) {
        std::string key = text::to_lower(m.name);
        keyed.emplace_back(std::move(key), std::move(m));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InstalledMod> out;
    out.reserve(keyed.size());
    for (auto& [k, m] : keyed) out.push_back(std::move(m));
    return out;
}

Status put_package_file(const fs::path& dir, const std::string& name, std::string_view bytes) {
    return put_package_file(dir, name,
                            [&](int fd, const fs::path& part) { return fsutil::write_all(fd, bytes, part); });
}

Status put_package_file(const fs::path& dir, const std::string& name,
                        const std::function<Status(int fd, const fs::path& part)>& write) {
    files::Entry part = TRY(files::open_parent(dir / (name + ".part"), files::Create::yes));
    {
        files::UniqueFd out = TRY(files::open_for_write(part, files::WriteMode::truncate));
        if (auto written = write(out.get(), part.path); !written) {
            (void)files::remove_tree(part);
            return written;
        }
    }
    // A rename replaces whatever lies at the name, a link too, and never writes through it.
    return files::rename(part.path, dir / name);
}

void remove_package_file(const fs::path& dir, std::string_view name) {
    if (!is_plain_file_name(name)) return;
    std::error_code ec;
    fs::remove(dir / std::string(name), ec);
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<std::string> check_package_file_name(std::string_view name) {
    auto refuse = [&] { return fail(AppError::integrity(fmt::format("unsafe package file name `{}`", name))); };
    if (name.size() < 6 || name.size() > 200 || !name.ends_with(".qelmm") || name.starts_with('.')) return refuse();
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return refuse();
    }
    return std::string(name);
}

}  // namespace qelm::mods
