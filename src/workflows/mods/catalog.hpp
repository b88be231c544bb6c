#pragma once
// The choice of one version of a catalogue mod for a profile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "records/api/types/mod_catalog.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::mods {

// The Minecraft version a profile's mods must support: the profile's own, else that of the
// channel's installed build, else that of the channel's latest release; none when unknown.
std::optional<std::string> minecraft_version(AppState& st, std::string_view channel,
                                             const std::optional<std::string>& profile_minecraft);

// The newest version that fits: with `exact`, the first whose text equals it byte for byte
// and nothing else; otherwise the newest that supports the Minecraft version and meets the
// requirement, preferring a release over pre-releases and the "alpha" and "beta" channels.
std::optional<ModVersionWire> pick_version(std::vector<ModVersionWire> versions, const json::Value& requirement,
                                           const std::optional<std::string>& minecraft,
                                           const std::optional<std::string>& exact);

}  // namespace qelm::mods
