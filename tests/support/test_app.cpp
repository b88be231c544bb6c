/*
 * Gives a launcher core a self-contained environment: its variables live in a map read through
 * env_of, its home and data folders sit inside a TempDir, and start runs the real setup with the
 * recording handle and the test's timings, keeping a successful result in st.
 */
#include "support/test_app.hpp"

#include "app/setup.hpp"
#include "core/build_config.hpp"

namespace qelm::test {

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lambda owns its copy of the map, so later changes to vars do not reach an earlier
    // lookup.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TestApp::TestApp(std::map<std::string, std::string> extra) {
    vars = {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}};
    // Extra variables are applied after the defaults, so they can replace HOME or XDG_DATA_HOME.
    for (auto& [k, v] : extra) vars[k] = v;
    exe = dir_ / "bin" / "qelm";
}

std::filesystem::path TestApp::app_dir() const {
    return std::filesystem::path(vars.at("XDG_DATA_HOME")) / build::app_id;
}

datadir::LocateInput TestApp::locate() const {
    datadir::LocateInput in;
    in.env = env_of(vars);
    in.exe = exe;
    // No password-database home is offered, so locating rests on vars and exe alone.
    in.passwd_home = [] { return std::optional<std::filesystem::path>(); };
    return in;
}

Result<std::shared_ptr<AppState>> TestApp::start(std::vector<std::string> args) {
    lib::SetupInput in{.args = std::move(args), .locate = locate(), .handle = handle};
    in.show_window_fallback = false;
    in.start = TRY(lib::read_start_config(in.locate));
    // Set after the configuration is read, so the test's timings override whatever it holds.
    in.start->config.timings = timings;
    auto r = lib::setup_app(std::move(in));
    // st changes only on success, so a failed start leaves the state of an earlier one.
    if (r) st = *r;
    return r;
}

}  // namespace qelm::test
