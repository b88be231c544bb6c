#pragma once
// The launcher's process: the single-instance application, the main window and its web
// view, the bridge, the tray and the setup of the core. `run` is the whole program.
namespace qelm::shell {

// Builds the application and runs its event loop until the launcher ends; answers the
// process's exit status. A second start hands its arguments to the first and answers 0.
int run(int argc, char** argv);

}  // namespace qelm::shell
