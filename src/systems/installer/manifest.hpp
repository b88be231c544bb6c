#pragma once
// The signed release manifest of a build channel and the choice of the client build for
// this machine. Always in this order: fetch the envelope, verify its Ed25519 signature
// over the payload's exact bytes, and only then read and pick from the payload.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/builds/manifest_file.hpp"

namespace qelm::api {
class ApiClient;
}

namespace qelm::installer {

// The service's answer: the manifest text and its signature.
struct SignedManifest {
    std::string payload;                   // the signed message, exactly as it decodes
    std::optional<std::string> signature;  // Base64 of 64 bytes
    std::optional<std::string> key_id;     // read, never used

    static const json::Reader<SignedManifest> codec;
};

// One published build.
struct ManifestRelease {
    std::string product;  // "client" for the game client
    std::string target;   // operating system
    std::string arch;
    std::string version;
    std::optional<std::string> minecraft_version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    std::optional<std::string> signature;
    std::vector<ManifestFile> files;

    static const json::Reader<ManifestRelease> codec;
};

struct ReleaseManifest {
    std::uint32_t schema = 0;
    std::string channel;  // only for messages
    std::optional<std::string> generated_at;
    std::vector<ManifestRelease> releases;  // in publication order

    static const json::Reader<ReleaseManifest> codec;
};

// The chosen client build.
struct ClientRelease {
    std::string version;            // safe as one folder name
    std::string minecraft_version;  // never empty
    std::vector<ManifestFile> files;
    std::string executable;  // the `path` of the client executable among `files`
};

inline constexpr std::string_view this_os = "linux";
inline constexpr std::string_view this_arch = "x86_64";

// GET "/releases/{channel}/manifest" without a token. Transport and service failures pass
// through; an unreadable body is `internal` "malformed data: {}".
Result<SignedManifest> fetch_signed_manifest(api::ApiClient& client, std::string_view channel);

// Checks the signature with the release key (Base64 of 32 bytes), then reads the payload.
// Failures in order: no key `not_configured`; no signature, a bad key, a malformed
// signature or one that does not match `integrity`; an unreadable payload `internal`.
Result<ReleaseManifest> verify_release_manifest(const SignedManifest& signed_manifest,
                                                const std::optional<std::string>& release_pubkey);

// The greatest (minecraft_version, version) client build for `os`-`arch` (and the given
// Minecraft version), the later one of equals; then its version, Minecraft version and
// executable are checked.
Result<ClientRelease> pick_client_release(const ReleaseManifest& manifest, std::string_view os, std::string_view arch,
                                          const std::optional<std::string>& minecraft_version);

// "qelm", else "qelmclient" ("{}.exe" on windows), as the whole path of one of the files.
std::optional<std::string> find_release_executable(std::span<const std::string> names, std::string_view os,
                                                   const ManifestRelease& release);

// A build version that can be a folder name: not empty, no "/", "\" or "..", not ".".
bool is_safe_version(std::string_view version);

}  // namespace qelm::installer
