/*
 * Fetches a channel's signed release manifest from the API, checks its Ed25519 signature against
 * the build's release key, and only then parses the signed payload into releases. The readers
 * below map JSON fields to struct members: req fields must be present, while opt and def fields
 * may be absent. From a parsed manifest, pick_client_release chooses the newest client build for
 * one OS and architecture, optionally pinned to a Minecraft version. It then checks that build's
 * version string and executable before returning what an install needs.
 */
#include "systems/installer/manifest.hpp"

#include <fmt/format.h>

#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "records/versions/version.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace qelm::installer {

using json::def;
using json::opt;
using json::req;

// The payload stays a raw string, so the signature covers exactly the bytes that
// verify_release_manifest later parses.
constexpr auto signed_manifest_record =
    json::describe<SignedManifest>({"SignedManifest"}, req("payload", &SignedManifest::payload),
                                   opt("signature", &SignedManifest::signature),
                                   opt("key_id", &SignedManifest::key_id));
constinit const json::Reader<SignedManifest> SignedManifest::codec = json::reader<signed_manifest_record>;

constexpr auto manifest_release =
    json::describe<ManifestRelease>({"ManifestRelease"}, req("product", &ManifestRelease::product),
                                    req("target", &ManifestRelease::target), req("arch", &ManifestRelease::arch),
                                    req("version", &ManifestRelease::version),
                                    opt("minecraft_version", &ManifestRelease::minecraft_version),
                                    opt("pub_date", &ManifestRelease::pub_date), opt("notes", &ManifestRelease::notes),
                                    opt("signature", &ManifestRelease::signature),
                                    def("files", &ManifestRelease::files));
constinit const json::Reader<ManifestRelease> ManifestRelease::codec = json::reader<manifest_release>;

constexpr auto release_manifest =
    json::describe<ReleaseManifest>({"ReleaseManifest"}, def("schema", &ReleaseManifest::schema),
                                    req("channel", &ReleaseManifest::channel),
                                    opt("generated_at", &ReleaseManifest::generated_at),
                                    def("releases", &ReleaseManifest::releases));
constinit const json::Reader<ReleaseManifest> ReleaseManifest::codec = json::reader<release_manifest>;

// The channel is encoded as a single path segment of the request path.
Result<SignedManifest> fetch_signed_manifest(api::ApiClient& client, std::string_view channel) {
    api::ApiRequest request{.method = "GET",
                            .path = fmt::format("/releases/{}/manifest", api::encode_path_segment(channel))};
    auto answer = TRY(api::send_request(client, request));
    return api::read_answer<SignedManifest>(answer.body);
}

Result<ReleaseManifest> verify_release_manifest(const SignedManifest& signed_manifest,
                                                const std::optional<std::string>& release_pubkey) {
    // The payload is parsed only after every check passes, so an unsigned or mismatched manifest
    // is never read into a ReleaseManifest.
    if (!release_pubkey)
        return fail(
            AppError::not_configured("This build has no release signing key configured (QELM_RELEASE_PUBKEY)."));
    if (!signed_manifest.signature) return fail(AppError::integrity("the release manifest is not signed"));
    // Surrounding whitespace is trimmed from both base64 strings; Ed25519 needs a 32-byte public
    // key and a 64-byte signature, and any other size fails here.
    auto key = crypto::base64_decode(text::trim(*release_pubkey));
    if (!key || key->size() != 32)
        return fail(AppError::integrity("bad release public key (expected base64 of 32 bytes)"));
    auto signature = crypto::base64_decode(text::trim(*signed_manifest.signature));
    if (!signature || signature->size() != 64) return fail(AppError::integrity("malformed release manifest signature"));
    const auto& payload = signed_manifest.payload;
    // The signature is checked over the payload's bytes exactly as received, with no
    // re-serialisation.
    std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (!crypto::ed25519_verify(*key, message, *signature))
        return fail(AppError::integrity("the release manifest signature does not match"));
    return api::read_answer<ReleaseManifest>(payload);
}

// Accepts only a single plain name: "1.2.0" passes, while "", ".", "a/b", "a\\b", "../x" and even
// "1..2" fail.
bool is_safe_version(std::string_view version) {
    return !version.empty() && version != "." && version.find('/') == std::string_view::npos &&
           version.find('\\') == std::string_view::npos && version.find("..") == std::string_view::npos;
}

// Names are tried in order, so an earlier name wins when several are listed; on windows ".exe" is
// appended, so "qelm" matches only a file path of exactly "qelm.exe".
std::optional<std::string> find_release_executable(std::span<const std::string> names, std::string_view os,
                                                   const ManifestRelease& release) {
    for (const auto& name : names) {
        std::string wanted = os == "windows" ? name + ".exe" : name;
        for (const auto& f : release.files)
            if (f.path == wanted) return wanted;
    }
    return std::nullopt;
}

Result<ClientRelease> pick_client_release(const ReleaseManifest& manifest, std::string_view os, std::string_view arch,
                                          const std::optional<std::string>& minecraft_version) {
    const ManifestRelease* best = nullptr;
    // The Minecraft version ranks first and the release version second: Minecraft 1.21 with
    // version 2.0 beats Minecraft 1.20 with version 5.0.
    versions::ParsedVersion best_mc, best_version;
    for (const auto& r : manifest.releases) {
        if (r.product != "client" || r.target != os || r.arch != arch) continue;
        // With a pin, a release lacking minecraft_version never matches, because an empty optional
        // compares unequal to a set one.
        if (minecraft_version && r.minecraft_version != minecraft_version) continue;
        // Without a pin, a missing minecraft_version is ranked as the parse of an empty string.
        auto mc = versions::parse_version(r.minecraft_version.value_or(""));
        auto version = versions::parse_version(r.version);
        if (best) {
            auto by_mc = versions::compare_versions(best_mc, mc);
            // The best stays only when it ranks above this one: later equals win.
            if (by_mc > 0 || (by_mc == 0 && versions::compare_versions(best_version, version) > 0)) continue;
        }
        best = &r;
        best_mc = std::move(mc);
        best_version = std::move(version);
    }
    if (!best) {
        if (minecraft_version)
            return fail(AppError::not_found(fmt::format("No client build of Minecraft {} for {}-{} on {}",
                                                        *minecraft_version, os, arch, manifest.channel)));
        return fail(AppError::not_found(fmt::format("No client build for {}-{} on {}", os, arch, manifest.channel)));
    }
    // These checks apply only to the chosen release; a bad winner fails the whole pick instead of
    // falling back to the next best one.
    if (!is_safe_version(best->version)) return fail(AppError::integrity("bad version in manifest"));
    if (!best->minecraft_version || best->minecraft_version->empty())
        return fail(AppError::integrity(fmt::format("client release {} has no minecraft_version", best->version)));
    static const std::string names[] = {"qelm", "qelmclient"};
    auto executable = find_release_executable(names, os, *best);
    if (!executable)
        return fail(AppError::integrity(
            fmt::format("client release {} has no {}", best->version, os == "windows" ? "qelm.exe" : "qelm")));
    // The release's file list is returned along with the matched executable's path.
    return ClientRelease{best->version, *best->minecraft_version, best->files, *executable};
}

}  // namespace qelm::installer
