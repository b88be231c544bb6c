/*
 * Channel status for the installer, and the release-manifest build source behind it. The free
 * channel_status looks up the build recorded under the channel's key and asks the BuildSource that
 * outside_systems picks for the mode. ReleaseBuilds answers from the service's signed release
 * manifest, verified against the configured public key, and installs through install_build.
 * Network failures and a 404 become answers rather than errors. ChannelStatus is written as JSON
 * through a codec that lists every field.
 */
#include "workflows/installer/channel.hpp"

#include <algorithm>

#include "records/builds/index.hpp"
#include "records/versions/version.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/manifest.hpp"
#include "workflows/installer/build_source.hpp"
#include "workflows/installer/install.hpp"

namespace qelm::installer {
namespace {

// Nothing new known: the installed build's values, and no update offered.
ChannelStatus without_latest(std::string_view channel, const std::optional<InstalledBuild>& installed, bool offline) {
    // latest_version and update_available keep their defaults; offline tells a network failure
    // apart from a 404 or a manifest with no match.
    ChannelStatus s;
    s.channel = channel;
    if (installed) {
        s.installed_version = installed->version;
        s.minecraft_version = installed->minecraft_version;
    }
    s.offline = offline;
    return s;
}

using json::req;

}  // namespace

// Each of the seven fields is written under its own name, and req marks it as required.
constexpr auto channel_status_record =
    json::describe<ChannelStatus>({"ChannelStatus"}, req("channel", &ChannelStatus::channel),
                                  req("latest_version", &ChannelStatus::latest_version),
                                  req("installed_version", &ChannelStatus::installed_version),
                                  req("minecraft_version", &ChannelStatus::minecraft_version),
                                  req("download_size", &ChannelStatus::download_size),
                                  req("update_available", &ChannelStatus::update_available),
                                  req("offline", &ChannelStatus::offline));
constinit const json::Writer<ChannelStatus> ChannelStatus::codec = json::writer<channel_status_record>;

namespace {

// The Minecraft versions of the manifest's client builds for this machine, in byte order,
// each once.
std::vector<std::string> client_minecraft_versions(const ReleaseManifest& manifest) {
    std::vector<std::string> out;
    // Only client builds for this OS and architecture with a non-empty Minecraft version count.
    // Sorting and then unique drops duplicates; e.g. ["1.21", "1.20", "1.21"] becomes ["1.20",
    // "1.21"].
    for (const auto& r : manifest.releases)
        if (r.product == "client" && r.target == this_os && r.arch == this_arch && r.minecraft_version &&
            !r.minecraft_version->empty())
            out.push_back(*r.minecraft_version);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The picked build of each version; a version without one is left out.
std::vector<ClientRelease> pick_for_versions(const ReleaseManifest& manifest,
                                             const std::vector<std::string>& versions) {
    std::vector<ClientRelease> out;
    for (const auto& mc : versions)
        if (auto r = pick_client_release(manifest, this_os, this_arch, mc)) out.push_back(std::move(*r));
    return out;
}

std::uint64_t download_size(const ClientRelease& release) {
    std::uint64_t size = 0;
    // The download size is the sum of the release's file sizes.
    for (const auto& f : release.files) size += f.size;
    return size;
}

class ReleaseBuilds final : public BuildSource {
public:
    Result<ChannelStatus> channel_status(AppState& st, std::string_view channel,
                                         const std::optional<std::string>& minecraft_version,
                                         const std::optional<InstalledBuild>& installed) const override;
    Result<std::vector<OfferedBuild>> client_builds(AppState& st, std::string_view channel) const override;
    // Its program is there, as for a start without the service: whether a newer build is out
    // is known only from the service, which the install that holds the lock asks.
    bool startable(AppState&, const InstalledBuild& installed) const override { return program_stands(installed); }
    Result<InstalledBuild> install(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                   std::string_view channel, const std::optional<std::string>& minecraft_version,
                                   bool verify, const std::shared_ptr<ProgressCounters>& counters,
                                   const fsutil::LockHold& held, const std::stop_token& cancel) const override {
        return install_build(app, st, profile_id, channel, minecraft_version, verify, counters, held, cancel);
    }
};

// At most one request to the service. An unreachable service answers offline; no manifest
// (404) or no client build for this machine answers without a latest version; any other
// failure is the answer.
Result<ChannelStatus> ReleaseBuilds::channel_status(AppState& st, std::string_view channel,
                                                    const std::optional<std::string>& minecraft_version,
                                                    const std::optional<InstalledBuild>& installed) const {
    auto envelope = fetch_signed_manifest(*st.api, channel);
    if (!envelope) {
        const AppError& e = envelope.error();
        // An unreachable service answers with the installed values and offline set.
        if (e.kind() == AppError::Kind::network) return without_latest(channel, installed, true);
        if (e.kind() == AppError::Kind::api && e.status() == 404) return without_latest(channel, installed, false);
        return fail(e);
    }
    // A manifest that fails verification is an error, not an offline answer.
    auto manifest = TRY(verify_release_manifest(*envelope, st.config.release_pubkey));
    auto pick = pick_client_release(manifest, this_os, this_arch, minecraft_version);
    if (!pick) {
        if (pick.error().kind() == AppError::Kind::not_found) return without_latest(channel, installed, false);
        return fail(std::move(pick.error()));
    }
    ChannelStatus s;
    s.channel = channel;
    s.latest_version = pick->version;
    s.minecraft_version = pick->minecraft_version;
    s.download_size = download_size(*pick);
    if (installed) s.installed_version = installed->version;
    // Any difference counts, so an installed build newer than the pick also shows an update; e.g.
    // "2.0" installed against "1.9" picked gives true.
    s.update_available = !installed || installed->version != pick->version;
    return s;
}

Result<std::vector<OfferedBuild>> ReleaseBuilds::client_builds(AppState& st, std::string_view channel) const {
    std::vector<OfferedBuild> out;
    auto signed_manifest = fetch_signed_manifest(*st.api, channel);
    if (!signed_manifest) {
        const auto& e = signed_manifest.error();
        // An unreachable service or a missing manifest gives an empty list; other failures are
        // returned.
        if (e.kind() == AppError::Kind::network || (e.kind() == AppError::Kind::api && e.status() == 404)) return out;
        return fail(e);
    }
    auto manifest = TRY(verify_release_manifest(*signed_manifest, st.config.release_pubkey));
    // One pick per distinct Minecraft version, then ordered by Minecraft version with the flag
    // set.
    auto releases = pick_for_versions(manifest, client_minecraft_versions(manifest));
    versions::sort_by_version(
        releases, [](const ClientRelease& r) { return r.minecraft_version; }, true);
    for (auto& r : releases) out.push_back({r.minecraft_version, r.version, download_size(r)});
    return out;
}

}  // namespace

const BuildSource& release_builds() {
    static const ReleaseBuilds builds;
    return builds;
}

std::optional<InstalledBuild> take_installed_build(AppState& st, std::string_view key) {
    auto index = load_installed_index(st.paths.data_root);
    if (!index) return std::nullopt;
    // An unreadable index counts as nothing installed; the index key also takes the API client's
    // mock mode.
    auto it = index->channels.find(index_key(key, st.api->mock_mode()));
    if (it == index->channels.end()) return std::nullopt;
    return it->second;
}

Result<ChannelStatus> channel_status(AppState& st, std::string_view channel,
                                     const std::optional<std::string>& minecraft_version) {
    const auto installed = take_installed_build(st, build_key(channel, minecraft_version));
    // Both the record lookup and the choice of source follow st.api's mode.
    return outside_systems(st).builds.channel_status(st, channel, minecraft_version, installed);
}

}  // namespace qelm::installer
