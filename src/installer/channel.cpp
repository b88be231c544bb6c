/*
 * Reports what a release channel offers, compared with the installed build for a channel and game
 * version. channel_status looks up the installed build. In mock mode it reads a fixture; otherwise
 * it fetches the signed manifest, verifies it with the configured release key and picks the client
 * release for this OS and architecture. without_latest fills the answer whenever nothing newer can
 * be known, and channel_status_record turns a ChannelStatus into JSON.
 */
#include "installer/channel.hpp"

#include "api/client.hpp"
#include "api/types/fixtures.hpp"
#include "app/state.hpp"
#include "installer/index.hpp"
#include "installer/manifest.hpp"

namespace qelm::installer {
namespace {

// Nothing new known: the installed build's values, and no update offered.
ChannelStatus without_latest(std::string_view channel, const std::optional<InstalledBuild>& installed, bool offline) {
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

// Each field maps through req to a JSON key of the same name.
constexpr auto channel_status_record =
    json::describe<ChannelStatus>({"ChannelStatus"}, req("channel", &ChannelStatus::channel),
                                  req("latest_version", &ChannelStatus::latest_version),
                                  req("installed_version", &ChannelStatus::installed_version),
                                  req("minecraft_version", &ChannelStatus::minecraft_version),
                                  req("download_size", &ChannelStatus::download_size),
                                  req("update_available", &ChannelStatus::update_available),
                                  req("offline", &ChannelStatus::offline));

}  // namespace

json::Value ChannelStatus::to_json() const { return channel_status_record.write(*this); }

Result<ChannelStatus> channel_status(AppState& st, std::string_view channel,
                                     const std::optional<std::string>& minecraft_version) {
    const auto installed = take_installed_build(st, build_key(channel, minecraft_version));

    if (st.api->mock_mode()) {
        ChannelStatus s;
        s.channel = channel;
        if (auto entry = api::mock::release_fixture(channel)) {
            s.latest_version = entry->version;
            s.minecraft_version = entry->minecraft;
            s.download_size = entry->size;
        }
        if (installed) s.installed_version = installed->version;
        // In mock mode an update is offered when nothing is installed, when the fixture gives no
        // version, or when the two versions differ.
        s.update_available = !installed || !s.latest_version || *s.latest_version != installed->version;
        return s;
    }

    auto envelope = fetch_signed_manifest(*st.api, channel);
    if (!envelope) {
        const AppError& e = envelope.error();
        // A network failure yields the installed values with offline set. A 404 from the API,
        // meaning no manifest for the channel, yields them with offline unset. Any other error is
        // returned.
        if (e.kind() == AppError::Kind::network) return without_latest(channel, installed, true);
        if (e.kind() == AppError::Kind::api && e.status() == 404) return without_latest(channel, installed, false);
        return fail(e);
    }
    // A manifest that fails verification against config.release_pubkey ends the call with that
    // error.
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
    std::uint64_t size = 0;
    // The download size is the sum of the release's file sizes; a release with no files gives 0.
    for (const auto& f : pick->files) size += f.size;
    s.download_size = size;
    if (installed) s.installed_version = installed->version;
    // Any difference counts, so an installed version newer than the picked one also shows as an
    // update.
    s.update_available = !installed || installed->version != pick->version;
    return s;
}

}  // namespace qelm::installer
