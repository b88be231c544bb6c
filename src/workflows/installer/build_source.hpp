#pragma once
// Where the Qelm Client builds come from: the service's signed release manifests with the
// files of Minecraft from Mojang, or the development-mode stand-in. It answers what a
// channel offers and installs a build.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/error.hpp"
#include "records/builds/index.hpp"
#include "systems/installer/progress.hpp"
#include "workflows/installer/channel.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::installer {

// A client build a channel offers for this machine.
struct OfferedBuild {
    std::string minecraft_version;
    std::string version;
    std::uint64_t download_size = 0;
};

class BuildSource {
public:
    virtual ~BuildSource() = default;
    // What the channel offers beside the build installed under its key.
    virtual Result<ChannelStatus> channel_status(AppState& st, std::string_view channel,
                                                 const std::optional<std::string>& minecraft_version,
                                                 const std::optional<InstalledBuild>& installed) const = 0;
    // One build per Minecraft version, newest Minecraft version first; none when the
    // source is out of reach or has nothing for the channel.
    virtual Result<std::vector<OfferedBuild>> client_builds(AppState& st, std::string_view channel) const = 0;
    // Whether a launch can start an installed build as it stands, with nothing to fetch first.
    virtual bool startable(AppState& st, const InstalledBuild& installed) const = 0;
    // The install behind ensure_build, with the install lock held (`held`, checked before the
    // build is recorded), ended as "cancelled" by `cancel`.
    virtual Result<InstalledBuild> install(const std::shared_ptr<AppHandle>& app, AppState& st,
                                           std::string_view profile_id, std::string_view channel,
                                           const std::optional<std::string>& minecraft_version, bool verify,
                                           const std::shared_ptr<ProgressCounters>& counters,
                                           const fsutil::LockHold& held, const std::stop_token& cancel) const = 0;
};

// The service's release manifests and Mojang's files.
const BuildSource& release_builds();

}  // namespace qelm::installer
