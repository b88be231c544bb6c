/*
 * Loads, edits and saves the JSON index of installed builds, one build per key under "channels".
 * InstalledBuild and InstalledIndex convert between records and JSON values. load_installed_index
 * reads the stored file, and save_installed_build edits that loaded index and writes it back
 * through write_installed_index. Keys come from build_key, plus a "mock:" prefix from index_key
 * when the build or API is in mock mode, so mock and real builds never share an entry.
 */
#include "installer/index.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "app/state.hpp"
#include "fsutil/fsutil.hpp"
#include "platform/text.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

// Stored JSON documents are read with a cap; a larger file counts as damaged.
constexpr std::uint64_t max_index_bytes = 64ull << 20;

// Bytes that are not UTF-8 would be altered here, which is why write_installed_index rejects such
// paths before anything is saved.
json::Value path_value(const fs::path& p) { return text::decode_lossy(p.native()); }

}  // namespace

json::Decoded<InstalledBuild> InstalledBuild::from_json(const json::Value& v) {
    InstalledBuild b;
    std::string dir, resources_dir;
    std::optional<std::string> java, server_jar;
    // Fields read with req must be present. Fields read with def keep their defaults when absent.
    // java and server_jar may be absent, and the written null presumably reads back as absent.
    TRY(json::fields(v, {"InstalledBuild"},
                     {json::req("channel", b.channel), json::req("version", b.version),
                      json::req("minecraft_version", b.minecraft_version), json::req("asset_index", b.asset_index),
                      json::req("dir", dir), json::req("executable", b.executable),
                      json::req("resources_dir", resources_dir), json::def("files", b.files),
                      json::req("installed_at", b.installed_at), json::def("mock", b.mock), json::opt("java", java),
                      json::opt("server_jar", server_jar)}));
    b.dir = dir;
    b.resources_dir = resources_dir;
    if (java) b.java = fs::path(*java);
    if (server_jar) b.server_jar = fs::path(*server_jar);
    return b;
}

json::Value InstalledBuild::to_json() const {
    json::Value v = json::Value::object();
    v["channel"] = channel;
    v["version"] = version;
    v["minecraft_version"] = minecraft_version;
    v["asset_index"] = asset_index;
    v["dir"] = path_value(dir);
    v["executable"] = executable;
    v["resources_dir"] = path_value(resources_dir);
    json::Value list = json::Value::array();
    for (const auto& f : files) list.push_back(f.to_json());
    v["files"] = std::move(list);
    v["installed_at"] = installed_at;
    v["mock"] = mock;
    // Absent optional paths are written as null rather than left out, so every record has the same
    // keys.
    v["java"] = java ? path_value(*java) : json::Value(nullptr);
    v["server_jar"] = server_jar ? path_value(*server_jar) : json::Value(nullptr);
    return v;
}

bool InstalledBuild::paths_are_utf8() const {
    auto ok = [](const fs::path& p) { return text::is_valid_utf8(p.native()); };
    // Only the fields stored through path_value are checked; the optional ones count only when
    // set.
    return ok(dir) && ok(resources_dir) && (!java || ok(*java)) && (!server_jar || ok(*server_jar));
}

json::Decoded<InstalledIndex> InstalledIndex::from_json(const json::Value& v) {
    json::Value channels = json::Value::object();
    // A document without "channels" decodes as an empty index.
    TRY(json::fields(v, {"InstalledIndex"}, {json::def("channels", channels)}));
    if (!channels.is_object()) return std::unexpected(json::type_error(channels, "a map"));
    InstalledIndex index;
    for (const auto& [key, value] : channels.items()) {
        // One build per key: a key given twice makes the file unreadable, like any record.
        if (index.channels.contains(key)) return std::unexpected(fmt::format("duplicate key `{}`", key));
        index.channels.emplace(key, TRY(json::decode<InstalledBuild>(value)));
    }
    return index;
}

json::Decoded<InstalledIndex> InstalledIndex::read(std::string_view bytes) {
    auto v = json::parse_value(bytes);
    if (!v) return std::unexpected(v.error());
    return from_json(*v);
}

json::Value InstalledIndex::to_json() const {
    json::Value builds = json::Value::object();
    for (const auto& [key, build] : channels) builds[key] = build.to_json();
    json::Value v = json::Value::object();
    v["channels"] = std::move(builds);
    return v;
}

// A missing file is an empty index, not an error. symlink_status means a link here counts as
// present even if its target is gone. A file over the cap or unparsable JSON becomes an error.
Result<InstalledIndex> load_installed_index(const fs::path& data_root) {
    const fs::path file = data_root / installed_index_file;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return InstalledIndex{};
    auto bytes = fsutil::read_file(file, max_index_bytes);
    if (!bytes) return fail(std::move(bytes.error()));
    auto index = InstalledIndex::read(*bytes);
    if (!index) return fail(AppError::from_json(index.error()));
    return std::move(*index);
}

// For example, channel "x" with version "y" gives "x@y". An absent or empty version gives just
// "x".
std::string build_key(std::string_view channel, const std::optional<std::string>& minecraft_version) {
    if (minecraft_version && !minecraft_version->empty()) return fmt::format("{}@{}", channel, *minecraft_version);
    return std::string(channel);
}

std::string index_key(std::string_view key, bool mock) {
    return mock ? fmt::format("mock:{}", key) : std::string(key);
}

// Any load failure, including a damaged file, is treated the same as "no build recorded".
std::optional<InstalledBuild> take_installed_build(AppState& st, std::string_view key) {
    auto index = load_installed_index(st.paths.data_root);
    if (!index) return std::nullopt;
    auto it = index->channels.find(index_key(key, st.api->mock_mode()));
    if (it == index->channels.end()) return std::nullopt;
    return it->second;
}

Status save_installed_build(const fs::path& data_root, std::string_view key, const InstalledBuild& build) {
    auto index = load_installed_index(data_root);
    if (!index) {
        // Nothing is lost silently: the damaged file stays beside the fresh one.
        TRY(fsutil::move_aside(data_root / installed_index_file));
        index = InstalledIndex{};
    }
    // A build already stored under the same key is replaced.
    index->channels.insert_or_assign(index_key(key, build.mock), build);
    return write_installed_index(data_root / installed_index_file, *index);
}

// All builds are checked before writing, so a bad path leaves the old file untouched rather than
// half-updated.
Status write_installed_index(const fs::path& file, const InstalledIndex& index) {
    for (const auto& [key, build] : index.channels)
        if (!build.paths_are_utf8()) return fail(AppError::from_json("path contains invalid UTF-8 characters"));
    return fsutil::write_json_atomic(file, index.to_json());
}

}  // namespace qelm::installer
