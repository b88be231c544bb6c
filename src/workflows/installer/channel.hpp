#pragma once
// What a build channel offers next to the play button: the latest client build for this
// machine, the installed one, the download size and whether the service was reachable.
// It never downloads or changes anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/builds/index.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::installer {

struct ChannelStatus {
    std::string channel;
    std::optional<std::string> latest_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> minecraft_version;
    std::optional<std::uint64_t> download_size;
    bool update_available = false;
    bool offline = false;

    // Keys in field order, null for what is absent.
    static const json::Writer<ChannelStatus> codec;
    bool operator==(const ChannelStatus&) const = default;
};

// The build installed under `key` in the current mode (the mock flag at this moment); a
// missing or damaged index holds nothing.
std::optional<InstalledBuild> take_installed_build(AppState& st, std::string_view key);

// What the build source of the current mode offers beside the installed build.
Result<ChannelStatus> channel_status(AppState& st, std::string_view channel,
                                     const std::optional<std::string>& minecraft_version);

}  // namespace qelm::installer
