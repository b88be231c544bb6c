#pragma once
// A small Minecraft version as Mojang publishes it, built at test time and served by a
// FakeService: version manifest and document, an asset index (one hash under two names,
// one malformed hash), the objects, a client jar with entries the resources keep and
// entries they skip, a server jar, and a Java runtime (a folder, an executable "bin/java",
// a relative link and, on request, a link that escapes).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/fake_service.hpp"

namespace qelm::test {

struct MojangMirror {
    struct Options {
        std::string version = "26.3";
        std::string asset_index = "26";
        std::string component = "java-runtime-gamma";
        bool java = true;
        bool server = true;
        bool escaping_link = false;
        // More small entries the resources keep, for an extraction that takes a while.
        std::size_t more_resources = 0;
        // One more kept entry, `zeros_entry`, of this many zero bytes: one entry that takes a
        // while, in a jar that stays small.
        std::uint64_t zero_bytes = 0;
    };

    explicit MojangMirror(FakeService& service) : MojangMirror(service, Options{}) {}
    MojangMirror(FakeService& service, Options options);

    // The mirror as Mojang's metadata and asset hosts.
    Endpoints endpoints() const;

    Options options;
    std::string manifest, version_json, asset_index, client_jar, server_jar, runtime_index, runtime_manifest;
    std::map<std::string, std::string> objects;  // hash -> bytes (the valid, distinct ones)
    std::map<std::string, std::string> runtime_files;  // manifest path -> bytes
    std::vector<std::string> kept_entries;  // client jar entries the resources keep
    std::string base;

    static constexpr const char* zeros_entry = "assets/minecraft/zeros.bin";
    static constexpr const char* version_path = "/v1/packages/version.json";
    static constexpr const char* asset_index_path = "/v1/packages/assets.json";
    static constexpr const char* client_jar_path = "/v1/objects/client.jar";
    static constexpr const char* server_jar_path = "/v1/objects/server.jar";
    static constexpr const char* runtime_manifest_path = "/v1/packages/runtime.json";

private:
    FakeService* service_;
};

}  // namespace qelm::test
