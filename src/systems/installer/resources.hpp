#pragma once
// The vanilla resources taken out of a Minecraft client jar (assets, data, pack.mcmeta,
// version.json) and the single-player server jar. A completion marker written last lets
// later installs skip the extraction while the jar is the same.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "systems/installer/download.hpp"
#include "systems/installer/mojang.hpp"

namespace qelm::installer {

inline constexpr std::string_view extracted_marker_file = ".extracted";

// "2:{sha1}", the client jar's SHA-1 as the version document writes it.
std::string resources_marker(std::string_view client_sha1);

// Whether a marker file can be read and holds exactly `expected`, surrounding white space
// aside. Anything but a regular file in its place is removed (it marks nothing).
bool marker_matches(const std::filesystem::path& marker, std::string_view expected);

// An archive entry name that stays inside the folder it is written to.
bool is_safe_entry_name(std::string_view name);
// The entries the resources keep: under "assets" or "data", pack.mcmeta and version.json.
bool is_resource_entry(std::string_view name);

// Blocking: extracts into "resources.partial" beside the folder, entry by entry as it
// streams, swaps it in and writes the marker. ZIP errors (an entry over `zip::max_entry_bytes`
// among them) are `invalid` "not a valid package: {}", file errors `io`. The calling thread's
// stop (`runtime::StopScope`), looked at as each entry streams, ends it `cancelled` within a
// MiB or so. A failure or a cancel leaves no "resources.partial", and the folder as it was
// unless the swap itself failed.
Status extract_vanilla_resources(const std::filesystem::path& client_jar, const std::filesystem::path& resources_dir,
                                 std::string_view marker);

// Blocking: whether every entry the resources keep stands in the folder as a regular file of
// the size and CRC-32 that the jar's central directory gives it (files the jar does not hold
// aside), so a verifying install finds resources deleted or changed behind the marker's back.
// The calling thread's stop, looked at as each file is read, ends the check `cancelled`.
Result<bool> resources_match(const std::filesystem::path& client_jar, const std::filesystem::path& resources_dir);

struct ServerJar {
    DownloadItem item;
    std::filesystem::path path;
};
// R/shared/servers/<version>/server.jar and its download; `integrity` "bad Minecraft
// version" for a version that cannot name a folder.
Result<ServerJar> server_jar_path(const std::filesystem::path& data_root, std::string_view version,
                                  const mojang::Artifact& server);

}  // namespace qelm::installer
