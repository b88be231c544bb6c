#pragma once
// The game area's commands: what a build channel offers and what is installed.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "installer/channel.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::game {

// Only "stable" and "beta" (`invalid` "Unknown channel" before any request); an empty
// Minecraft version counts as none.
Result<installer::ChannelStatus> channel_info(AppState& st, std::string channel,
                                              std::optional<std::string> minecraft_version);

// "stable" or "beta", byte for byte.
bool is_known_channel(std::string_view channel);

}  // namespace qelm::commands::game
