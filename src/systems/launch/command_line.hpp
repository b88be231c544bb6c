#pragma once
// What a real game is told: its arguments, its environment and which interface to show.
// Pure rules; the launch gathers their inputs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/builds/index.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::launch {

inline constexpr std::string_view launcher_version = "0.1.19";

// A host or host:port (port 1 to 65535) that cannot be read as an option: letters, digits,
// ".", "-" and "_", not starting with "-"; or an IPv6 address in brackets.
bool is_server_address(std::string_view text);

struct GameArgsInput {
    const profiles::Profile& profile;
    const installer::InstalledBuild& build;
    const std::filesystem::path& game_dir;
    const std::filesystem::path& assets_dir;
    std::string_view account_name;
    std::string_view account_uuid;
    std::string_view access_token;
};

// The ten pairs, "--fullscreen", "--quickPlayMultiplayer" and its server, then extra_args.
// A quick_join that is no server address is `invalid` "Invalid server address: {}".
Result<std::vector<std::string>> game_arguments(const GameArgsInput& in);

// "vanilla" when the profile's ui_mode (else the settings') is exactly "vanilla", else "qelm".
std::string_view interface_variant(const profiles::Profile& profile, std::string_view settings_ui_mode);

struct GameEnvInput {
    const profiles::Profile& profile;
    const installer::InstalledBuild& build;
    std::string_view api_base;
    std::string_view settings_ui_mode;
    // Asked for the hand-off code once the inherited one is gone; none leaves it unset.
    std::function<std::optional<std::string>()> handoff;
};

// Copies each folder of the build's own assets into the folder of the same name among the
// vanilla resources; in "minecraft" and "realms" only files named "tovrik_...". A failure is
// one line on standard error and the next folder goes on; nothing is removed.
void merge_release_assets(const std::filesystem::path& source, const std::filesystem::path& target);

// The launcher's environment ("NAME=value") with the game's changes applied in order.
std::vector<std::string> game_environment(std::vector<std::string> inherited, const GameEnvInput& in);

}  // namespace qelm::launch
