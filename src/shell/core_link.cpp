// Stand-in until the shared state and dispatcher land: just enough core for the window.
#include "shell/core_link.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/build_config.hpp"
#include "lib/autostart.hpp"
#include "platform/json.hpp"

namespace qelm {
// The state the commands below read: the application folder, the dev and mock switches, and the
// settings object, which stays empty when settings.json is missing or not an object.
struct AppState {
    std::filesystem::path app_dir;
    bool mock = false;
    bool dev = false;
    json::Value settings = json::Value::object();
};
}  // namespace qelm

namespace qelm::shell::core_link {

namespace {
// Set by build_state when any argument is "--minimized", read by app_info and started_minimized,
// cleared by clear_started_minimized.
std::atomic<bool> minimized{false};
std::atomic<bool> friends_nav{false};

// Case-sensitive: only "1", "yes" and "true" count, so "TRUE" or "on" leave the flag off.
bool flag(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::string_view(v) == "1" || std::string_view(v) == "yes" || std::string_view(v) == "true");
}
}  // namespace

Result<Started> build_state(std::shared_ptr<AppHandle>, const std::vector<std::string>& argv) {
    // Once true it stays true; a later call without the argument does not clear it.
    for (const auto& a : argv) minimized = minimized || a == "--minimized";
    auto st = std::make_shared<AppState>();
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG_DATA_HOME counts only when absolute; otherwise $HOME/.local/share, or "/.local/share"
    // when HOME is unset.
    std::filesystem::path data_home = xdg && *xdg == '/' ? std::filesystem::path(xdg)
                                                        : std::filesystem::path(home ? home : "/") / ".local/share";
    st->app_dir = data_home / build::app_id;
    std::error_code ec;
    std::filesystem::create_directories(st->app_dir, ec);
    if (ec) return fail(AppError::from_io(ec));
    st->dev = flag("QELM_DEV");
    st->mock = st->dev && flag("QELM_MOCK");
    std::ifstream in(st->app_dir / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // A missing file reads as empty text, which fails to parse and keeps the empty settings
    // object.
    if (auto v = json::parse(ss.str()); v && v->is_object()) st->settings = *v;
    Started s;
    s.state = st;
    s.app_dir = st->app_dir;
    s.dev = st->dev;
    s.policy.domain = build::default_domain;
    s.policy.api_base = "https://api." + s.policy.domain + "/v1";
    s.policy.web_base = "https://" + s.policy.domain;
    return s;
}

void dispatch(AppState& st, std::string_view command, const json::Value&, app::Reply reply) {
    if (command == "app_info") {
        json::Value v = json::Value::object();
        v["version"] = build::version;
        v["mock"] = st.mock;
        v["dev_tools"] = st.dev;
        v["start_minimized"] = minimized.load();
        reply({v});
        return;
    }
    // Any other command is answered with a plain string, which the bridge sends as a plain-text
    // 400.
    reply({std::string("Command ") + std::string(command) + " not found"});
}

bool run_in_background(AppState& st) {
    auto* v = json::find(st.settings, "run_in_background");
    // A missing or non-boolean entry counts as true.
    return !(v && v->is_boolean()) || v->get<bool>();
}

void first_run_autostart(AppState& st) {
    auto* applied = json::find(st.settings, "autostart_applied");
    // Skipped only when autostart_applied is exactly true; start_with_windows counts as true when
    // absent or not a boolean.
    if (applied && applied->is_boolean() && applied->get<bool>()) return;
    auto* wanted = json::find(st.settings, "start_with_windows");
    lib::apply_autostart(!(wanted && wanted->is_boolean()) || wanted->get<bool>());
}

bool started_minimized() { return minimized.load(); }
void clear_started_minimized() { minimized = false; }
// exchange returns the old value, so only the first call after the flag is set sees true.
bool take_pending_friends_nav() { return friends_nav.exchange(false); }

}  // namespace qelm::shell::core_link
