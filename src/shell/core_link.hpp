#pragma once
// The shell's one seam to the core: building the shared state, routing commands, and the
// settings and process-wide flags the window handlers read.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "shell/policy.hpp"

namespace qelm::shell::core_link {

struct Started {
    std::shared_ptr<AppState> state;
    std::filesystem::path app_dir;  // the application folder (the web view keeps its data there)
    PolicyInputs policy;
    bool dev = false;
};

// Steps of the setup hook up to the registered state: the "--minimized" scan, the
// environment, the folders, settings.json, accounts.json and the service client.
Result<Started> build_state(std::shared_ptr<AppHandle> handle, const std::vector<std::string>& argv);

void dispatch(AppState& st, std::string_view command, const json::Value& args, app::Reply reply);

bool run_in_background(AppState& st);

// The first-run start-at-login step: applies `start_with_windows` once and records it.
void first_run_autostart(AppState& st);

bool started_minimized();
void clear_started_minimized();
// Takes the pending jump to the friends page (an atomic swap to false).
bool take_pending_friends_nav();

}  // namespace qelm::shell::core_link
