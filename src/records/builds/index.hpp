#pragma once
// The installed-builds index, "installed.json" at the data root: one installed client
// build per index key. The installer records builds in it; the data-folder move reads it
// strictly, rebases its paths and writes it into the new data root.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/json_path.hpp"
#include "records/builds/manifest_file.hpp"
#include "records/fsutil/fsutil.hpp"

namespace qelm::installer {

inline constexpr std::string_view installed_index_file = "installed.json";

struct InstalledBuild {
    std::string channel;
    std::string version;
    std::string minecraft_version;
    std::string asset_index;
    std::filesystem::path dir;  // absolute; holds the release files
    std::string executable;  // relative to `dir`
    std::filesystem::path resources_dir;  // absolute
    std::vector<ManifestFile> files;  // paths relative to `dir`
    std::uint64_t installed_at = 0;
    bool mock = false;
    std::optional<std::filesystem::path> java;  // absolute
    std::optional<std::filesystem::path> server_jar;  // absolute

    // Written with the keys in field order, null for an absent path.
    static const json::Codec<InstalledBuild> codec;
    // Every path field is valid UTF-8 (only such an entry can be written).
    bool paths_are_utf8() const;

    bool operator==(const InstalledBuild&) const = default;
};

struct InstalledIndex {
    // Index key -> build; kept in byte order of the keys.
    std::map<std::string, InstalledBuild> channels;

    // The strict reader over a file's bytes.
    static json::Decoded<InstalledIndex> from_json(std::string_view bytes);

    bool operator==(const InstalledIndex&) const = default;
};

// The strict reader over a file ("installed.json"), read in pieces: a file that cannot be read
// or does not read as an index is reported (`io`, or `internal` "malformed data: {}"). It holds
// every file of every build, so it may be long: the common cap of stored documents.
Result<InstalledIndex> read_installed_index(const std::filesystem::path& file);

// The index under a data folder. A missing file is an empty index; a file that cannot be
// read or does not read as an index is reported as `read_installed_index` does, and look-ups
// take it as empty.
Result<InstalledIndex> load_installed_index(const std::filesystem::path& data_root);
// The index a change of a data folder goes on from, under its install lock: a damaged
// "installed.json", or a folder, link or special file in its place, is first moved aside to
// "installed.json.bad-{unix}" and an empty index answered, so nothing damaged stops a change.
Result<InstalledIndex> load_installed_index_for_change(const std::filesystem::path& data_root);

// Writes the whole index atomically (parent created, "installed.json.tmp", one rename), under
// the install lock's `guard` where one guards the file. `internal` "malformed data: path
// contains invalid UTF-8 characters" writes nothing.
Status write_installed_index(const std::filesystem::path& file, const InstalledIndex& index,
                             const fsutil::LockHold* guard = nullptr);

// "{channel}@{minecraft_version}", or the bare channel when no (or an empty) version is given.
std::string build_key(std::string_view channel, const std::optional<std::string>& minecraft_version);
// The key a build is stored under: "mock:{}" for a simulated build of mock mode.
std::string index_key(std::string_view key, bool mock);

// Stores a copy of the build under `key` in its own mode, replacing any entry there and
// keeping the others, on the index `load_installed_index_for_change` answers. `held` is the data
// root's install lock, checked before the build is recorded.
Status save_installed_build(const std::filesystem::path& data_root, std::string_view key, const InstalledBuild& build,
                            const fsutil::LockHold& held);

}  // namespace qelm::installer
