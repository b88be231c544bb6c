#include "app/window_events.hpp"

#include "platform/json.hpp"
#include "state/state.hpp"

namespace qelm::lib {

void on_main_window_focused(AppState& st) {
    // One swap, so a burst of focus events navigates once.
    if (PENDING_FRIENDS_NAV.exchange(false)) st.emit("app://navigate", json::Value("friends"));
}

}  // namespace qelm::lib
