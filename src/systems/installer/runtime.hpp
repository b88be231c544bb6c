#pragma once
// The Java runtime that single-player runs on: Mojang's runtime index and the component's
// manifest read strictly, the runtime's files planned for the downloader, then its folders,
// links, executable bits and completion marker made on disk. Nothing may land outside the
// runtime's folder, neither by a path in the manifest nor through a link already on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "systems/installer/download.hpp"

namespace qelm::installer::runtime {

inline constexpr std::string_view index_path =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
inline constexpr std::string_view index_cache_file = "all.json";
inline constexpr std::string_view marker_file = ".qelm-runtime";
inline constexpr std::string_view platform = "linux";

// A component manifest in the index, or one runtime file in a manifest.
struct Download {
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
    static const json::Reader<Download> codec;
};

struct RuntimeFile {
    std::string path;
    std::string sha1;  // 40 hexadecimal digits, case as given
    std::string url;
    std::uint64_t size = 0;
    bool executable = false;
};

struct RuntimeLink {
    std::string path;
    std::string target;  // as given
};

// Each list in ascending byte order of the paths.
struct RuntimeLayout {
    std::vector<std::string> directories;
    std::vector<RuntimeFile> files;
    std::vector<RuntimeLink> links;
};

struct RuntimePlan {
    std::vector<DownloadItem> items;
    std::filesystem::path runtime_dir;
    RuntimeLayout layout;
    std::filesystem::path java;
    std::string marker;  // the manifest's SHA-1 as the index gives it
};

// Non-empty, not starting with "/" or "\", no ":" and no ".." between "/" or "\".
bool is_safe_relative_path(std::string_view path);
// One such path segment, and not ".".
bool is_safe_component(std::string_view component);

std::filesystem::path runtimes_dir(const std::filesystem::path& data_root);

// The manifest download of the first entry for the component under "linux".
Result<Download> parse_runtime_index(std::string_view text, std::string_view component);
Result<RuntimeLayout> parse_runtime_manifest(std::string_view text);

// "bin/java" or ".../bin/java": the shortest, then the first in path order.
std::optional<std::string> find_java_executable(const std::vector<RuntimeFile>& files);

// "." dropped, ".." takes back one kept component (nothing at the root); no disk access.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// Component check, index (or its cached copy), manifest, trust by marker, download items
// and the java executable.
Result<RuntimePlan> prepare_runtime(const http::Client& client, const Endpoints& endpoints,
                                    const std::filesystem::path& data_root, std::string_view component);

// Blocking: folders, links, executable bits, then the marker.
Status create_links_and_marker(const std::filesystem::path& runtime_dir, const std::vector<std::string>& directories,
                               const std::vector<RuntimeLink>& links, const std::vector<RuntimeFile>& files,
                               std::string_view marker);

}  // namespace qelm::installer::runtime
