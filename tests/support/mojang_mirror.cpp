/*
 * Builds every document and file of one game version in memory at construction and registers each
 * on the FakeService as a fixed GET reply. Each document's hashes and sizes are computed from the
 * exact bytes served, so the chain from the version manifest through the version document to the
 * asset index, jars and runtime manifest verifies. The client jar is written with zip::Writer and,
 * when zero_bytes is set, rewritten through libzip to add a streamed entry of zeros. The public
 * string members keep the served bytes for tests to compare against.
 */
#include "support/mojang_mirror.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/zip.hpp"
#include "systems/installer/mojang.hpp"
#include "systems/installer/runtime.hpp"

namespace qelm::test {
namespace {

// `size` zero bytes, made as libzip reads them, so they never stand whole in memory.
struct Zeros {
    // Total zero bytes the entry holds; `at` counts how many have been handed out and is reset on
    // each open.
    zip_uint64_t size;
    zip_uint64_t at = 0;
    zip_error_t error{};
};

// A libzip source callback that hands out `size` zeros in chunks. On FREE it deletes the state it
// owns.
zip_int64_t read_zeros(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* z = static_cast<Zeros*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: z->at = 0; return 0;
        case ZIP_SOURCE_READ: {
            // Never reads past the end. With size 10 and at 8, a read of 4096 gives 2, and the
            // next read gives 0, which libzip takes as the end.
            zip_uint64_t n = std::min(len, z->size - z->at);
            std::memset(data, 0, n);
            z->at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = z->size;
            st->valid |= ZIP_STAT_SIZE;
            // Only the size is reported valid, so libzip computes the CRC and compressed size
            // itself. The callback answers the byte size of the filled struct.
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&z->error, data, len);
        // The Zeros allocated in with_zeros belongs to this source and is freed here when libzip
        // frees the source.
        case ZIP_SOURCE_FREE: delete z; return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The commands listed here are those handled above; any other command lands in the
            // default branch and fails.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&z->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// The archive `jar` with one more entry of `size` zero bytes, deflated.
std::string with_zeros(const std::string& jar, const char* name, std::uint64_t size) {
    zip_error_t err;
    zip_error_init(&err);
    // A buffer source over jar's bytes without copying them. zip_close writes the rewritten
    // archive back into this same source.
    zip_source_t* bytes = zip_source_buffer_create(jar.data(), jar.size(), 0, &err);
    zip_source_keep(bytes);  // read after the archive is closed
    zip_t* za = zip_open_from_source(bytes, 0, &err);
    zip_source_t* zeros = zip_source_function(za, read_zeros, new Zeros{size});
    zip_int64_t i = zip_file_add(za, name, zeros, ZIP_FL_ENC_UTF_8);
    // Deflate level 1 shrinks the zeros to a small size, so the jar stays small while extraction
    // still writes all `size` bytes.
    if (i < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1) != 0 ||
        zip_close(za) != 0)
        throw std::runtime_error(zip_strerror(za));
    zip_stat_t st;
    zip_stat_init(&st);
    std::string out;
    // After the close the kept source holds the new archive, and its stat gives the new archive's
    // length.
    if (zip_source_stat(bytes, &st) != 0 || zip_source_open(bytes) != 0) throw std::runtime_error("no archive");
    out.resize(st.size);
    zip_int64_t got = zip_source_read(bytes, out.data(), out.size());
    zip_source_close(bytes);
    zip_source_free(bytes);
    // A short read means the copy is incomplete, so it is refused.
    if (got != static_cast<zip_int64_t>(out.size())) throw std::runtime_error("short archive");
    return out;
}

}  // namespace

MojangMirror::MojangMirror(FakeService& service, Options o) : options(std::move(o)), base(service.base()), service_(&service) {
    using json::Value;
    // Each path gets a fixed 200 answer; the content type defaults to application/octet-stream.
    auto serve = [&](const std::string& path, const std::string& body, const char* type = "application/octet-stream") {
        service_->reply("GET", path, 200, body, {{"Content-Type", type}});
    };

    // Asset objects: two names share one hash, one hash is malformed and is never asked for.
    Value objs = Value::object();
    // Objects are served under their SHA-1: a hash beginning "ab" is served at "/ab/<hash>".
    for (int i = 0; i < 3; ++i) {
        std::string bytes = fmt::format("asset object {}", i);
        std::string hash = crypto::sha1_hex(bytes);
        objects[hash] = bytes;
        objs[fmt::format("minecraft/sounds/{}.ogg", i)] = Value{{"hash", hash}, {"size", bytes.size()}};
        serve(fmt::format("/{}/{}", hash.substr(0, 2), hash), bytes);
    }
    // copy.json reuses sound 0's entry, so `objects` holds three distinct hashes while the index
    // lists five names.
    objs["minecraft/lang/copy.json"] = objs["minecraft/sounds/0.ogg"];
    // This entry is neither served nor put in `objects`.
    objs["minecraft/broken"] = Value{{"hash", "not-a-hash"}, {"size", 3}};
    asset_index = json::write(Value{{"objects", objs}});

    zip::Writer jar;
    for (std::string kept : {"assets/minecraft/lang/en_us.json", "data/minecraft/recipes/x.json", "pack.mcmeta",
                             "version.json"}) {
        jar.add(kept, "kept " + kept);
        kept_entries.push_back(kept);
    }
    for (std::size_t i = 0; i < options.more_resources; ++i) {
        // i % 64 spreads the entries over at most 64 folders; for example, i = 130 goes to
        // "assets/more/2/130.json".
        std::string kept = fmt::format("assets/more/{}/{}.json", i % 64, i);
        jar.add(kept, "{}");
        kept_entries.push_back(std::move(kept));
    }
    // A bare folder entry, not recorded in kept_entries.
    jar.add_dir("assets/");
    // The skipped entries are: a name that only starts like "assets", a manifest, a top-level
    // image, a class file, an absolute path and a parent-folder escape.
    for (std::string skipped : {"assetsx/y", "META-INF/MANIFEST.MF", "pack.png", "net/minecraft/client/Main.class",
                                "/assets/abs", "../assets/up"})
        jar.add(skipped, "skipped");
    client_jar = jar.finish().value();
    if (options.zero_bytes > 0) {
        // The zeros entry is added after the jar is finished. The client jar's hash below is taken
        // from these rewritten bytes.
        client_jar = with_zeros(client_jar, zeros_entry, options.zero_bytes);
        kept_entries.push_back(zeros_entry);
    }
    server_jar = "server jar bytes\n" + std::string(4096, '.');  // more than a trickle brings in a test

    Value downloads = Value{{"client", Value{{"sha1", crypto::sha1_hex(client_jar)}, {"size", client_jar.size()},
                                             {"url", base + client_jar_path}}}};
    // With `server` false the version offers only a client download.
    if (options.server)
        downloads["server"] = Value{{"sha1", crypto::sha1_hex(server_jar)}, {"size", server_jar.size()},
                                    {"url", base + server_jar_path}};
    Value doc = Value{{"id", options.version},
                      {"assetIndex", Value{{"id", options.asset_index}, {"sha1", crypto::sha1_hex(asset_index)},
                                           {"size", asset_index.size()}, {"url", base + asset_index_path}}},
                      {"downloads", downloads}};
    // Leaving this out gives a version document that names no runtime. `component` picks the
    // runtime index entry below.
    if (options.java) doc["javaVersion"] = Value{{"component", options.component}, {"majorVersion", 21}};
    version_json = json::write_pretty(doc);

    Value versions = Value::array();
    // A decoy listing whose URL nothing serves, so only choosing the entry whose id is
    // options.version gets to the document.
    versions.push_back(Value{{"id", "0.1-old"}, {"url", base + "/nowhere"}, {"sha1", std::string(40, '0')}});
    versions.push_back(Value{{"id", options.version}, {"type", "release"}, {"url", base + version_path},
                             {"sha1", crypto::sha1_hex(version_json)}});
    manifest = json::write(Value{{"latest", Value::object()}, {"versions", versions}});

    // The runtime: a folder, an executable, a library and a link to it from the folder.
    runtime_files = {{"bin/java", "#!/bin/sh\necho java \"$@\"\n"}, {"lib/libjli.so", "library"}};
    Value files = Value::object();
    // "conf" holds only the link added below.
    files["bin"] = Value{{"type", "directory"}};
    files["conf"] = Value{{"type", "directory"}};
    for (const auto& [path, bytes] : runtime_files) {
        std::string url = base + "/v1/runtime/" + path;
        // Only bin/java is marked executable. The lzma variant's hash and size do not match the
        // served bytes, so only the raw download verifies.
        files[path] = Value{{"type", "file"},
                            {"executable", path == "bin/java"},
                            {"downloads", Value{{"raw", Value{{"sha1", crypto::sha1_hex(bytes)}, {"size", bytes.size()},
                                                              {"url", url}}},
                                                {"lzma", Value{{"sha1", std::string(40, 'a')}, {"size", 1}, {"url", url}}}}}};
        serve("/v1/runtime/" + path, bytes);
    }
    // Resolves inside the runtime: conf/../lib/libjli.so.
    files["conf/libjli.so"] = Value{{"type", "link"}, {"target", "../lib/libjli.so"}};
    // From lib/, this target climbs two levels above the runtime's root.
    if (options.escaping_link) files["lib/outside"] = Value{{"type", "link"}, {"target", "../../../outside"}};
    runtime_manifest = json::write(Value{{"files", files}});

    Value entry = Value{{"manifest", Value{{"sha1", crypto::sha1_hex(runtime_manifest)},
                                           {"size", runtime_manifest.size()}, {"url", base + runtime_manifest_path}}},
                        {"version", Value{{"name", "21.0.7"}}}};
    Value linux_components = Value::object();
    // The component is listed only under linux; windows-x64 is empty.
    linux_components[options.component] = Value::array({entry});
    runtime_index = json::write(Value{{"linux", linux_components}, {"windows-x64", Value::object()}});

    // The version manifest and runtime index paths come from the installer's own constants, so
    // they match what it fetches.
    serve(installer::mojang::version_manifest_path.data(), manifest, "application/json");
    serve(version_path, version_json, "application/json");
    serve(asset_index_path, asset_index, "application/json");
    serve(client_jar_path, client_jar);
    serve(server_jar_path, server_jar);
    serve(std::string(installer::runtime::index_path), runtime_index, "application/json");
    serve(runtime_manifest_path, runtime_manifest, "application/json");
}

// Both hosts point at the one service. Every other Endpoints field keeps its default.
Endpoints MojangMirror::endpoints() const {
    Endpoints e;
    e.mojang_meta = base;
    e.mojang_assets = base;
    return e;
}

}  // namespace qelm::test
