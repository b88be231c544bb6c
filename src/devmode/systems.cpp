/*
 * Picks the set of outside systems (game starter, presence, identity, builds, updates) by the API
 * client's mock mode: devmode's set when mocking, the real one otherwise.
 */
#include "api/client.hpp"
#include "devmode/devmode.hpp"
#include "installer/build_source.hpp"
#include "launch/game_starter.hpp"
#include "microsoft/sign_in.hpp"
#include "presence/presence.hpp"
#include "state/state.hpp"
#include "updater/updater.hpp"

namespace qelm {

// The one place where the mode picks the outside systems.
const OutsideSystems& outside_systems(bool mock) {
    static const OutsideSystems real{launch::process_starter(), presence::service_feed(),
                                     microsoft::microsoft_identity(), installer::release_builds(),
                                     updater::update_server()};
    // Both statics are built on the first call, whichever mode it asks for, and every later call
    // shares them.
    static const OutsideSystems development{devmode::game_starter(), devmode::presence_feed(), devmode::identity(),
                                            devmode::builds(), devmode::updates()};
    return mock ? development : real;
}

const OutsideSystems& outside_systems(const AppState& st) { return outside_systems(st.api->mock_mode()); }

}  // namespace qelm
