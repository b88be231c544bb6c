#pragma once
// Starting a profile's game and putting it under supervision. The steps run in one fixed
// order; a failing step ends the launch and nothing earlier is undone. A launch that fails
// before its game started leaves no entry, no event, no presence change and no window change.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "records/builds/index.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"
#include "systems/launch/game_starter.hpp"

namespace qelm::launch {

// Loads the profile again and stamps last_played with the current time.
Status mark_profile_played(const profiles::ProfileStore& store, std::string_view profile_id);

// minimize minimises the window; hide and close hide it; keep_open leaves it.
void apply_on_launch(AppHandle& app, OnLaunch on_launch);

// The hand-off answer: {"code"}.
struct Handoff {
    std::string code;
    static const json::Reader<Handoff> codec;
};

// The install step: the profile's build, installed or checked, under the launch's install cancel.
using EnsureBuild =
    std::function<Result<installer::InstalledBuild>(AppState& st, const std::string& profile_id,
                                                    const profiles::Profile& profile, std::stop_token cancel)>;

// The launcher's install step: installer::ensure_build for the profile's channel and
// Minecraft version, with verify off.
Result<installer::InstalledBuild> ensure_installed(AppState& st, const std::string& profile_id,
                                                   const profiles::Profile& profile, std::stop_token cancel);

struct LaunchOptions {
    EnsureBuild ensure_build = ensure_installed;
    MockTiming mock_timing;
    // The install cancel the launch command was taken with; none: its install cannot be cancelled.
    std::stop_token install_cancel;
};

// The whole launch; answers the new game's instance id.
Result<std::string> game_launch(AppState& st, const std::string& profile_id, const LaunchOptions& options);

}  // namespace qelm::launch
