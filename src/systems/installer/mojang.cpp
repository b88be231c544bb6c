/*
 * Builds the Minecraft download plan from Mojang's metadata. `prepare_minecraft` reads the version
 * manifest, finds the requested version, and fetches the version document checked against that
 * entry's SHA-1. It then fetches the asset index checked against the SHA-1 the version document
 * names, and turns the index and the client artifact into `DownloadItem`s. `fetch_checked_json`
 * keeps each checked document in a cache file and reuses it while its digest still matches. If the
 * manifest request fails without an answer, the cached version document is used in its place. The
 * `describe` tables below bind JSON keys to struct members for these reads.
 */
#include "systems/installer/mojang.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/paths.hpp"

namespace qelm::installer::mojang {
namespace {

namespace fs = std::filesystem;

template <class T>
json::Decoded<T> parse_record(std::string_view bytes) {
    return json::decode_text<T>(bytes);
}

// Exactly 40 characters, each a hex digit of either case. The cast to unsigned char keeps
// `isxdigit` defined for bytes above 127.
bool is_sha1_hex(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

using json::def;
using json::opt;
using json::req;

}  // namespace

constexpr auto version_ref = json::describe<VersionRef>({"VersionRef"}, req("id", &VersionRef::id),
                                                        req("url", &VersionRef::url), req("sha1", &VersionRef::sha1));
constinit const json::Reader<VersionRef> VersionRef::codec = json::reader<version_ref>;
constexpr auto version_manifest =
    json::describe<VersionManifest>({"VersionManifest"}, req("versions", &VersionManifest::versions));
constinit const json::Reader<VersionManifest> VersionManifest::codec = json::reader<version_manifest>;
constexpr auto artifact = json::describe<Artifact>({"Artifact"}, def("id", &Artifact::id), req("sha1", &Artifact::sha1),
                                                   req("size", &Artifact::size), req("url", &Artifact::url));
constinit const json::Reader<Artifact> Artifact::codec = json::reader<artifact>;
constexpr auto downloads =
    json::describe<Downloads>({"Downloads"}, req("client", &Downloads::client), opt("server", &Downloads::server));
constinit const json::Reader<Downloads> Downloads::codec = json::reader<downloads>;
constexpr auto java_version = json::describe<JavaVersion>({"JavaVersion"}, req("component", &JavaVersion::component));
constinit const json::Reader<JavaVersion> JavaVersion::codec = json::reader<java_version>;
constexpr auto version_json = json::describe<VersionJson>({"VersionJson"}, req("assetIndex", &VersionJson::asset_index),
                                                          req("downloads", &VersionJson::downloads),
                                                          opt("javaVersion", &VersionJson::java_version));
constinit const json::Reader<VersionJson> VersionJson::codec = json::reader<version_json>;
constexpr auto asset_object =
    json::describe<AssetObject>({"AssetObject"}, req("hash", &AssetObject::hash), req("size", &AssetObject::size));
constinit const json::Reader<AssetObject> AssetObject::codec = json::reader<asset_object>;

namespace {

// The index as written, by name; the names are dropped once read.
struct AssetIndexDoc {
    std::map<std::string, AssetObject> objects;
};
constexpr auto asset_index_doc = json::describe<AssetIndexDoc>({"AssetIndex"}, req("objects", &AssetIndexDoc::objects));

// The objects come out in the map's key order, which is sorted by name rather than document order.
// Moving out of `doc` is fine because it is local and dropped on return.
json::Decoded<AssetIndex> read_asset_index(const json::Value& v) {
    auto doc = TRY(asset_index_doc.read(v));
    AssetIndex index;
    index.objects.reserve(doc.objects.size());
    for (auto& [name, object] : doc.objects) index.objects.push_back(std::move(object));
    return index;
}

}  // namespace

constinit const json::Reader<AssetIndex> AssetIndex::codec{read_asset_index};

json::Decoded<VersionManifest> parse_version_manifest(std::string_view bytes) {
    return parse_record<VersionManifest>(bytes);
}
json::Decoded<VersionJson> parse_version_json(std::string_view bytes) { return parse_record<VersionJson>(bytes); }
json::Decoded<AssetIndex> parse_asset_index(std::string_view bytes) { return parse_record<AssetIndex>(bytes); }

const VersionRef* find_version(const std::vector<VersionRef>& versions, std::string_view id) {
    for (const auto& v : versions)
        if (v.id == id) return &v;
    return nullptr;
}

// Stricter than a path check: ".." is refused anywhere, so "1..2" fails, while "1.20.1" passes.
// The result becomes a folder or file name directly.
bool is_safe_name(std::string_view text) {
    return !text.empty() && text != "." && text.find('/') == std::string_view::npos &&
           text.find('\\') == std::string_view::npos && text.find("..") == std::string_view::npos;
}

// Answers outside 400–599 return their body unchanged, whatever the status. Error statuses become
// kind `other`, so `cached_fallback` treats them like an unreachable host.
std::expected<std::string, http::Error> get_body(const http::Client& client, const std::string& url) {
    http::Request req;
    req.url = url;  // within the client's cap for documents
    auto answer = client.send(req);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 400 && answer->status <= 599)
        return std::unexpected(
            http::Error{http::Error::Kind::other, fmt::format("HTTP status {}", http::status_text(answer->status))});
    return std::move(answer->body);
}

std::optional<std::string> cached_fallback(const http::Error& failure, const fs::path& cache) {
    // An answer that came but was refused is no reason to fall back, and a cancel is none to go on.
    if (failure.kind == http::Error::Kind::decode || failure.kind == http::Error::Kind::too_large ||
        failure.kind == http::Error::Kind::cancelled)
        return std::nullopt;
    // Absent, unreadable, oversized or non-regular cache files all give nullopt, so the caller
    // reports the original failure instead.
    auto text = read_shared_file(cache);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string host_label(std::string_view origin) {
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    // An IPv6 address stands in brackets, which its colons need.
    if (origin.starts_with('[')) return std::string(origin.substr(0, origin.find(']') + 1));
    const std::string_view host = origin.substr(0, origin.find_first_of(":/"));
    // A host whose last label is a number is an IPv4 address, which no label of names.
    std::string_view last = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    // With no dot, rfind gives npos, and npos + 1 wraps to 0, so the whole host is the last label.
    // "localhost" is therefore returned unchanged by the final line, where find('.') is also npos.
    last = last.substr(last.rfind('.') + 1);
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(host);
    return std::string(host.substr(0, host.find('.')));
}

// The cache wins only on a digest match, so a stale or altered file is silently refetched and
// overwritten. A failure to store the fetched body fails the whole call, even though the body
// itself checked out.
Result<std::string> fetch_checked_json(const http::Client& client, const std::string& url, std::string_view sha1,
                                       const fs::path& cache) {
    // Read once and checked in memory, so the bytes used are the bytes checked; anything
    // but our own regular file there is removed and counts as absent.
    if (auto cached = read_shared_file(cache); cached && fsutil::digest_matches(crypto::sha1_hex(*cached), sha1))
        return std::move(*cached);
    auto body = get_body(client, url);
    if (!body) return fail(api::map_transport_error(body.error()));
    if (!fsutil::digest_matches(crypto::sha1_hex(*body), sha1))
        return fail(AppError::integrity(fmt::format("{} does not match Mojang's checksum", url)));
    // Its folders are made on the way, never through a link.
    TRY(write_shared_file(cache, *body));
    return std::move(*body);
}

Result<MinecraftPlan> prepare_minecraft(const http::Client& client, const DataPaths& paths, const Endpoints& endpoints,
                                        std::string_view version) {
    // Checked first because the version names both the folder and the cached document's file name
    // below.
    if (!is_safe_name(version)) return fail(AppError::integrity("bad Minecraft version in manifest"));
    const fs::path version_dir = paths.versions_dir / version;
    const fs::path cached_doc = version_dir / fmt::format("{}.json", version);

    std::string doc;
    // The manifest itself is never cached, so every run asks the network first.
    auto manifest_body = get_body(client, endpoints.mojang_meta + std::string(version_manifest_path));
    // A fallback is tried only for a failed request whose kind `cached_fallback` accepts. The
    // cached version document is taken as is, since without the manifest there is no entry whose
    // SHA-1 could check it.
    auto cached = manifest_body ? std::nullopt : cached_fallback(manifest_body.error(), cached_doc);
    if (cached) {
        log::line("[installer] {} unreachable ({}); using cached version json", host_label(endpoints.mojang_meta),
                  manifest_body.error().message);
        doc = std::move(*cached);
    } else {
        // Reached with a failed request only when no usable cache exists, so the original
        // transport error is reported.
        if (!manifest_body) return fail(api::map_transport_error(manifest_body.error()));
        auto manifest = parse_version_manifest(*manifest_body);
        // A manifest that does not decode is reported as an unreadable transport answer, unlike
        // the version document below, which goes through `answer_reading_error`.
        if (!manifest) return fail(api::map_transport_error(http::Error::unreadable(manifest.error())));
        const VersionRef* entry = find_version(manifest->versions, version);
        if (!entry) return fail(AppError::not_found(fmt::format("Mojang has no Minecraft version {}", version)));
        // This refreshes `cached_doc`, so the offline fallback above always finds the last
        // document that passed its checksum.
        doc = TRY(fetch_checked_json(client, entry->url, entry->sha1, cached_doc));
    }

    auto parsed = parse_version_json(doc);
    if (!parsed) return fail(api::answer_reading_error(parsed.error()));
    VersionJson vj = std::move(*parsed);
    // The id becomes the index's file name under "indexes", so it gets the same name check as the
    // version.
    if (!is_safe_name(vj.asset_index.id)) return fail(AppError::integrity("bad asset index id"));
    std::string index_doc =
        TRY(fetch_checked_json(client, vj.asset_index.url, vj.asset_index.sha1,
                               paths.assets_dir / "indexes" / fmt::format("{}.json", vj.asset_index.id)));
    auto index = parse_asset_index(index_doc);
    if (!index) return fail(api::answer_reading_error(index.error()));

    MinecraftPlan plan;
    std::unordered_set<std::string> planned;
    // The extra slot is for the client jar appended after the loop.
    plan.items.reserve(index->objects.size() + 1);
    for (auto& object : index->objects) {
        // Hashes that are not SHA-1 hex are skipped because they form paths and URLs. Repeated
        // hashes are skipped because objects are stored by hash, so two names with the same
        // content share one file. For example, hash "ab12…" goes to "objects/ab/ab12…" at
        // "{assets}/ab/ab12…".
        if (!is_sha1_hex(object.hash) || !planned.insert(object.hash).second) continue;
        std::string hh = object.hash.substr(0, 2);
        DownloadItem item;
        item.hash_kind = HashKind::Sha1;
        item.url = fmt::format("{}/{}/{}", endpoints.mojang_assets, hh, object.hash);
        item.target = paths.assets_dir / "objects" / hh / object.hash;
        item.expected_hash = std::move(object.hash);
        item.size = object.size;
        item.trust_existing = true;
        plan.items.push_back(std::move(item));
    }
    plan.client_jar = version_dir / "client.jar";
    DownloadItem jar;
    jar.hash_kind = HashKind::Sha1;
    jar.expected_hash = vj.downloads.client.sha1;
    jar.url = vj.downloads.client.url;
    jar.target = plan.client_jar;
    jar.size = vj.downloads.client.size;
    jar.trust_existing = false;
    plan.items.push_back(std::move(jar));

    plan.asset_index = vj.asset_index.id;
    plan.client_sha1 = vj.downloads.client.sha1;
    plan.resources_dir = version_dir / "resources";
    if (vj.java_version) plan.java_component = vj.java_version->component;
    // `vj` is not read after this, so moving the server artifact out is fine.
    plan.server = std::move(vj.downloads.server);
    return plan;
}

}  // namespace qelm::installer::mojang
