/*
 * Builds the mock release manifest for a fixture channel. get_release_manifest looks up the
 * channel's fixture and fills in a default version and size when they are missing. It then wraps
 * one Linux client release in a payload object. The payload is written out as sorted JSON text and
 * placed inside an outer envelope with a null signature.
 */
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// Used when a fixture release names no size.
constexpr std::uint64_t default_release_size = 40'000'000;

}  // namespace

std::string client_executable(std::string_view os) { return os == "windows" ? "qelm.exe" : "qelm"; }

json::Value release_file(std::string_view version, std::string_view path, std::uint64_t size) {
    json::Value f = json::Value::object();
    f["executable"] = true;
    f["path"] = path;
    f["sha256"] = std::string(64, '0');
    f["size"] = size;
    f["url"] = "mock://client/" + std::string(version) + "/" + std::string(path);
    return f;
}

MockOutcome get_release_manifest(MockState& state, const RouteRequest& req) {
    // params.at(0) is the {channel} segment of "/releases/{channel}/manifest", which the router
    // fills before calling this handler.
    const std::string& channel = req.params.at(0);
    auto rel = release_fixture(channel);
    if (!rel) return std::unexpected(error(404, "not_found"));

    // A fixture without a version gives "0.0.0", and one without a size gives
    // default_release_size.
    std::string version = rel->version.value_or("0.0.0");
    std::uint64_t size = rel->size.value_or(default_release_size);

    // Times as RFC 3339 texts, so the real reader accepts the document's shape.
    const std::uint64_t now = state.now();
    json::Value release = json::Value::object();
    release["arch"] = "x86_64";
    release["files"] = json::Value::array({release_file(version, client_executable("linux"), size)});
    release["minecraft_version"] = json::optional_value(rel->minecraft);
    release["notes"] = nullptr;
    release["product"] = "client";
    // The publication time is one day (86'400 seconds) before now, floored at 0 so the unsigned
    // subtraction cannot wrap; at now = 100'000 it is 13'600.
    release["pub_date"] = fsutil::format_rfc3339(now > 86'400 ? now - 86'400 : 0);
    release["signature"] = nullptr;
    release["target"] = "linux";
    release["version"] = version;
    json::Value payload = json::Value::object();
    payload["channel"] = channel;
    payload["generated_at"] = fsutil::format_rfc3339(now);
    payload["releases"] = json::Value::array({std::move(release)});
    payload["schema"] = 1;

    json::Value out = json::Value::object();
    out["key_id"] = "mock";
    // The payload goes in as text rather than as an object, and write_sorted fixes its member
    // order.
    out["payload"] = json::write_sorted(payload);
    out["signature"] = nullptr;
    return MockReply::Json(200, std::move(out));
}

}  // namespace qelm::api::mock
