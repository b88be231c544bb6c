/*
 * Stages one client release on a FakeService: each build file gets its own GET route, and a stable
 * manifest holding one release, listing each file's size, SHA-256 and absolute URL, is signed with
 * `key` and served at the manifest path.
 */
#include "support/client_release.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace qelm::test {

void publish_client_release(FakeService& service, const SigningKey& key, const std::string& version,
                            const std::vector<BuildFile>& files, const std::string& exe) {
    json::Value list = json::Value::array();
    for (const auto& f : files) {
        std::string url = fmt::format("/files/{}/{}", version, f.path);
        service.reply("GET", url, 200, f.bytes, {{"Content-Type", "application/octet-stream"}});
        // The URL is made absolute with base(), so it carries the service's scheme and port.
        list.push_back({{"path", f.path},
                        {"size", f.bytes.size()},
                        {"sha256", crypto::sha256_hex(f.bytes)},
                        {"url", service.base() + url},
                        {"executable", f.executable}});
    }
    json::Value release = {{"product", "client"}, {"target", "linux"},           {"arch", "x86_64"},
                           {"version", version},  {"minecraft_version", "26.3"}, {"files", list}};
    json::Value manifest = {{"schema", 1}, {"channel", "stable"}, {"releases", json::Value::array({release})}};
    std::string payload = json::write(manifest);
    // Only the first quoted "qelm" in the written JSON changes, and before signing, so the
    // envelope covers the renamed text.
    if (exe != "qelm") payload.replace(payload.find("\"qelm\""), 6, "\"" + exe + "\"");
    service.reply("GET", "/releases/stable/manifest", 200, key.release_envelope(payload));
}

}  // namespace qelm::test
