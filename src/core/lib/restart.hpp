#pragma once
// The one restart routine: the launcher starts itself again (the AppImage when it runs as
// one) with the same arguments, and this process ends with status 0. A process restarts
// once, however many callers ask: the first goes ahead, every later one waits for the end.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qelm {
class AppHandle;
}

namespace qelm::lib {

// Never returns. Called from a worker (an update, the data-folder move), the worker waits
// for ever while the main thread restarts; its command never answers.
[[noreturn]] void restart_app(AppHandle& app);

// Where a restart ends: `before` runs, `program` starts with `args` (after the program name)
// and this process exits with status 0. Only the first caller does so; any other caller, on
// any thread, waits until the process has ended, so one new launcher starts. When `program`
// is unknown or cannot start, one line on standard error says which file and why, and the
// process still ends.
[[noreturn]] void restart_process(const std::optional<std::filesystem::path>& program,
                                  const std::vector<std::string>& args, const std::function<void()>& before = {});

}  // namespace qelm::lib
