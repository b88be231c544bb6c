#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/launch/game_starter.hpp"
#include "systems/updater/updater.hpp"
#include "workflows/devmode/devmode.hpp"
#include "workflows/installer/build_source.hpp"
#include "workflows/microsoft/sign_in.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm {

// The one place where the mode picks the outside systems.
const OutsideSystems& outside_systems(bool mock) {
    // Both sets are built on the first call, whatever mode is asked for, and each holds the shared
    // instances its functions return.
    static const OutsideSystems real{launch::process_starter(), presence::service_feed(),
                                     microsoft::microsoft_identity(), installer::release_builds(),
                                     updater::update_server()};
    static const OutsideSystems development{devmode::game_starter(), devmode::presence_feed(), devmode::identity(),
                                            devmode::builds(), devmode::updates()};
    return mock ? development : real;
}

// The mode is read from the API client on every call, so the choice follows any change to it.
const OutsideSystems& outside_systems(const AppState& st) { return outside_systems(st.api->mock_mode()); }

}  // namespace qelm
