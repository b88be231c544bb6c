/*
 * Chooses which version of a catalogue mod fits a profile. minecraft_version works out the target
 * game version from three sources: the profile's own setting, the installed build for the channel,
 * then the channel's latest release. pick_version sorts the offered versions so the newest comes
 * first, then takes either the exact text asked for or the newest version that passes the
 * game-version and requirement filters. Among those, a stable release is preferred.
 */
#include "workflows/mods/catalog.hpp"

#include <algorithm>

#include "records/builds/index.hpp"
#include "records/versions/version.hpp"
#include "state/state.hpp"
#include "workflows/installer/channel.hpp"

namespace qelm::mods {

using json::Value;

std::optional<std::string> minecraft_version(AppState& st, std::string_view channel,
                                             const std::optional<std::string>& profile_minecraft) {
    // An empty string counts as unset, so the lookup falls through to the build.
    if (profile_minecraft && !profile_minecraft->empty()) return profile_minecraft;
    // The build stored under the channel's own key (no Minecraft version in it).
    if (auto build = installer::take_installed_build(st, channel)) return build->minecraft_version;
    // The channel's latest release; a channel that cannot be asked leaves the version unknown.
    auto status = installer::channel_status(st, channel, std::nullopt);
    if (!status) return std::nullopt;
    return status->minecraft_version;
}

std::optional<ModVersionWire> pick_version(std::vector<ModVersionWire> versions, const Value& requirement,
                                           const std::optional<std::string>& minecraft,
                                           const std::optional<std::string>& exact) {
    versions::sort_by_version(
        versions, [](const ModVersionWire& v) -> const std::string& { return v.version; }, true);
    if (exact) {
        for (auto& v : versions)
            if (v.version == *exact) return std::move(v);
        return std::nullopt;
    }
    auto supports = [&](const ModVersionWire& v) {
        // A version that lists no game versions is taken to fit any, and an unknown target accepts
        // every version.
        return !minecraft || v.game_versions.empty() ||
               std::find(v.game_versions.begin(), v.game_versions.end(), *minecraft) != v.game_versions.end();
    };
    std::vector<ModVersionWire*> candidates;
    for (auto& v : versions)
        if (supports(v) && versions::version_matches(requirement, v.version)) candidates.push_back(&v);
    if (candidates.empty()) return std::nullopt;
    // For candidates 2.0.0-rc1, 1.9.0 on "beta" and 1.8.0 on "release", the loop returns 1.8.0.
    for (ModVersionWire* v : candidates)
        if (!versions::parse_version(v->version).pre && v->channel != "alpha" && v->channel != "beta")
            return std::move(*v);
    // When every candidate is a pre-release or alpha/beta, the newest of them is still chosen.
    return std::move(*candidates.front());
}

}  // namespace qelm::mods
