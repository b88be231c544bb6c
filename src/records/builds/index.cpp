/*
 * Reads and writes the installed-builds index file, a map from key text to one InstalledBuild.
 * Reading goes through read_index, which hands the "channels" map to read_channels; there each
 * build is decoded in place and a repeated key fails the whole document. Loading treats an absent
 * file as an empty index. A change loads the index (moving a damaged file aside and starting
 * fresh), sets one build under its key and writes the whole index back atomically, refusing it if
 * a checked path is not valid UTF-8.
 */
#include "records/builds/index.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

// The most installed.json holds: its reader's cap, which its writer keeps to.
constexpr std::uint64_t max_index_bytes = fsutil::max_document_bytes;
using json::def;
using json::opt;
using json::req;

}  // namespace

// files and mock are def and java and server_jar are opt; every other member is req, so an entry
// lacking one fails the whole file.
constexpr auto installed_build =
    json::describe<InstalledBuild>({"InstalledBuild"}, req("channel", &InstalledBuild::channel),
                                   req("version", &InstalledBuild::version),
                                   req("minecraft_version", &InstalledBuild::minecraft_version),
                                   req("asset_index", &InstalledBuild::asset_index), req("dir", &InstalledBuild::dir),
                                   req("executable", &InstalledBuild::executable),
                                   req("resources_dir", &InstalledBuild::resources_dir),
                                   def("files", &InstalledBuild::files),
                                   req("installed_at", &InstalledBuild::installed_at),
                                   def("mock", &InstalledBuild::mock), opt("java", &InstalledBuild::java),
                                   opt("server_jar", &InstalledBuild::server_jar));
constinit const json::Codec<InstalledBuild> InstalledBuild::codec = json::codec<installed_build>;

// Checks the native form of both directories, and of java and server_jar when they are present; an
// absent optional counts as valid.
bool InstalledBuild::paths_are_utf8() const {
    auto ok = [](const fs::path& p) { return text::is_valid_utf8(p.native()); };
    return ok(dir) && ok(resources_dir) && (!java || ok(*java)) && (!server_jar || ok(*server_jar));
}

namespace {

// The builds are read where they stand in the document, so a failure names its place.
json::Decoded<void> read_channels(const json::Value& channels, void* out) {
    // `out` is the InstalledIndex that read_index gave to json::Field, so builds go straight into
    // its map.
    auto& index = *static_cast<InstalledIndex*>(out);
    if (!channels.is_object()) {
        json::note_failure(channels);
        return std::unexpected(json::type_error(channels, "a map"));
    }
    for (const auto& [key, value] : channels.items()) {
        // One build per key: a key given twice makes the file unreadable, like any record.
        if (index.channels.contains(key)) {
            json::note_failure(value);
            return std::unexpected(fmt::format("duplicate key `{}`", key));
        }
        // A build that fails to read fails the whole index here; no partial map is returned.
        index.channels.emplace(key, TRY(json::decode<InstalledBuild>(value)));
    }
    return {};
}

json::Decoded<InstalledIndex> read_index(const json::Value& v) {
    InstalledIndex index;
    // channels is defaulted, so a document without it reads as an index with no builds.
    TRY(json::fields(v, {"InstalledIndex"},
                     {json::Field("channels", json::Field::Mode::defaulted, &index, read_channels)}));
    return index;
}

json::Value write_index(const InstalledIndex& index) {
    json::Value v = json::Value::object();
    v["channels"] = json::to_value(index.channels);
    return v;
}

}  // namespace

json::Decoded<InstalledIndex> InstalledIndex::from_json(std::string_view bytes) {
    // Reads from bytes already in memory; the file form below passes max_index_bytes as its cap.
    return json::read_document(bytes, read_index);
}

Result<InstalledIndex> read_installed_index(const fs::path& file) {
    return json::read_file(file, max_index_bytes, read_index);
}

Result<InstalledIndex> load_installed_index(const fs::path& data_root) {
    const fs::path file = data_root / installed_index_file;
    std::error_code ec;
    // symlink_status looks at a link itself, so a link standing in the file's place is read rather
    // than treated as missing. Only an absent entry gives the empty index.
    if (!fs::exists(fs::symlink_status(file, ec))) return InstalledIndex{};
    return read_installed_index(file);
}

std::string build_key(std::string_view channel, const std::optional<std::string>& minecraft_version) {
    if (minecraft_version && !minecraft_version->empty()) return fmt::format("{}@{}", channel, *minecraft_version);
    return std::string(channel);
}

std::string index_key(std::string_view key, bool mock) { return mock ? fmt::format("mock:{}", key) : std::string(key); }

Result<InstalledIndex> load_installed_index_for_change(const fs::path& data_root) {
    // Any load failure, not only bad JSON, moves the file aside and starts an empty index. A
    // failed move fails the call.
    if (auto index = load_installed_index(data_root)) return index;
    // Nothing is lost silently: the damaged file stays beside the fresh one. A folder or
    // special file in its place goes aside too, else no index could ever be written.
    TRY(fsutil::move_aside(data_root / installed_index_file, fsutil::Folders::move));
    return InstalledIndex{};
}

Status save_installed_build(const fs::path& data_root, std::string_view key, const InstalledBuild& build,
                            const fsutil::LockHold& held) {
    // `lock` lives until the function returns, spanning the load, the change and the write.
    auto lock = fsutil::lock_path(data_root / installed_index_file);
    InstalledIndex index = TRY(load_installed_index_for_change(data_root));
    // Replaces any build already under the same key; every other entry stays as loaded.
    index.channels.insert_or_assign(index_key(key, build.mock), build);
    return write_installed_index(data_root / installed_index_file, index, &held);
}

Status write_installed_index(const fs::path& file, const InstalledIndex& index, const fsutil::LockHold* guard) {
    for (const auto& [key, build] : index.channels)
        if (!build.paths_are_utf8()) return fail(AppError::from_json("path contains invalid UTF-8 characters"));
    return fsutil::write_json_atomic(file, write_index(index), max_index_bytes, guard);
}

}  // namespace qelm::installer
