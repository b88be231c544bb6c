#pragma once
// What the player edits of a profile, the checks it must pass, and the launch-argument
// splitter that both the editor and the game launch use.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/profiles/profile.hpp"

namespace qelm::profiles {

// The first failing check, as `invalid` with its sentence.
Status validate_input(const ProfileInput& input);
// Copies a validated input onto a profile; id, created_at and last_played stay.
void apply_input(ProfileInput input, Profile& profile);
// Splits launch arguments the way a simple shell would: white space separates, double
// quotes group (with \" inside), single quotes group literally.
Result<std::vector<std::string>> split_launch_args(std::string_view text);

// The rule for a Minecraft version text: 1 to 64 of [A-Za-z0-9+-._], and not "." or "..".
bool is_valid_minecraft_version(std::string_view v);
// The build channels a profile may name: "stable" or "beta", byte for byte.
bool is_known_channel(std::string_view c);

}  // namespace qelm::profiles
