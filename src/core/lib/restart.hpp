#pragma once
// The one restart routine: the launcher starts itself again (the AppImage when it runs as
// one) with the same arguments, and this process ends with status 0.
namespace qelm {
class AppHandle;
}

namespace qelm::lib {

// Never returns. Called from a worker (an update, the data-folder move), the worker waits
// for ever while the main thread restarts; its command never answers.
[[noreturn]] void restart_app(AppHandle& app);

}  // namespace qelm::lib
