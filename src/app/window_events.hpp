#pragma once
// What the core does when the main window changes; the shell (and qelm-cli) call these.
namespace qelm {
struct AppState;
}

namespace qelm::lib {

// The main window gained focus: a friends jump that waited for it is taken once.
void on_main_window_focused(AppState& st);

}  // namespace qelm::lib
