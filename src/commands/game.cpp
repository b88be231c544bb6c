#include "commands/game.hpp"

#include "installer/channel.hpp"

namespace qelm::commands::game {

bool is_known_channel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

Result<installer::ChannelStatus> channel_info(AppState& st, std::string channel,
                                              std::optional<std::string> minecraft_version) {
    if (!is_known_channel(channel)) return fail(AppError::invalid("Unknown channel"));
    if (minecraft_version && minecraft_version->empty()) minecraft_version.reset();
    return installer::channel_status(st, channel, minecraft_version);
}

}  // namespace qelm::commands::game
