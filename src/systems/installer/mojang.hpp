#pragma once
// Mojang's public metadata for one Minecraft version: every document is checked against
// the SHA-1 that the document above it names, the version document and the asset index
// are kept under the data folder for later (and offline) installs, and the asset objects
// and the client jar are planned for the downloader.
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
#include "records/datadir/location.hpp"
#include "systems/installer/download.hpp"

namespace qelm::installer::mojang {

inline constexpr std::string_view version_manifest_path = "/mc/game/version_manifest_v2.json";

struct VersionRef {
    std::string id;
    std::string url;
    std::string sha1;
    static const json::Reader<VersionRef> codec;
};

struct VersionManifest {
    std::vector<VersionRef> versions;
    static const json::Reader<VersionManifest> codec;
};

struct Artifact {
    std::string id;  // only meaningful under `assetIndex`
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;
    static const json::Reader<Artifact> codec;
};

struct Downloads {
    Artifact client;
    std::optional<Artifact> server;
    static const json::Reader<Downloads> codec;
};

struct JavaVersion {
    std::string component;
    static const json::Reader<JavaVersion> codec;
};

struct VersionJson {
    Artifact asset_index;
    Downloads downloads;
    std::optional<JavaVersion> java_version;
    static const json::Reader<VersionJson> codec;
};

struct AssetObject {
    std::string hash;
    std::uint64_t size = 0;
    static const json::Reader<AssetObject> codec;
};

struct AssetIndex {
    std::vector<AssetObject> objects;  // the names are not used
    static const json::Reader<AssetIndex> codec;
};

// What the Minecraft step hands to the install driver.
struct MinecraftPlan {
    std::vector<DownloadItem> items;  // asset objects, then the client jar
    std::string asset_index;
    std::filesystem::path client_jar;
    std::string client_sha1;  // as the version document writes it
    std::filesystem::path resources_dir;
    std::optional<std::string> java_component;
    std::optional<Artifact> server;
};

json::Decoded<VersionManifest> parse_version_manifest(std::string_view bytes);
json::Decoded<VersionJson> parse_version_json(std::string_view bytes);
json::Decoded<AssetIndex> parse_asset_index(std::string_view bytes);

// The first entry whose id equals the text byte for byte.
const VersionRef* find_version(const std::vector<VersionRef>& versions, std::string_view id);

// A Minecraft version or asset index id that may name a folder: non-empty, neither "/"
// nor "\", no ".." anywhere, and not ".".
bool is_safe_name(std::string_view text);

// GET of a metadata document at an absolute URL; an answer of 400 to 599 counts as a
// failure of the request, a body longer than `max_document_bytes` as `decode`.
std::expected<std::string, http::Error> get_body(const http::Client& client, const std::string& url);

// What a failed `get_body` falls back on: the cached copy when the answer never came (and the
// caller did not stop it) and the cache is our own readable file (anything else there counts
// as absent).
std::optional<std::string> cached_fallback(const http::Error& failure, const std::filesystem::path& cache);

// A document whose SHA-1 equals `sha1`: from the cache file while it matches, else fetched
// and then stored there.
Result<std::string> fetch_checked_json(const http::Client& client, const std::string& url, std::string_view sha1,
                                       const std::filesystem::path& cache);

// The Minecraft step: version check, version manifest (or the cached version document
// when it cannot be had), version document, asset index, and the planned downloads.
Result<MinecraftPlan> prepare_minecraft(const http::Client& client, const DataPaths& paths, const Endpoints& endpoints,
                                        std::string_view version);

// How a notice names an origin's host: the first label of its name ("piston-meta" of
// "https://piston-meta.mojang.com"), or an IP address whole, as the origin writes it ("127.0.0.1",
// "[::1]"), never its port.
std::string host_label(std::string_view origin);

}  // namespace qelm::installer::mojang
