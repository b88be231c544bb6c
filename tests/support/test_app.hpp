#pragma once
// A launcher core built the way the setup does it, inside a private temporary home, with
// a recording application handle instead of a window.
#include <map>
#include <memory>
#include <string>

#include "app/recording_handle.hpp"
#include "core/config.hpp"
#include "records/datadir/location.hpp"
#include "state/state.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {

// An environment held in a map; nothing reaches the process environment.
EnvLookup env_of(std::map<std::string, std::string> vars);

class TestApp {
public:
    // HOME and XDG_DATA_HOME point into the temporary folder; `vars` adds or overrides.
    explicit TestApp(std::map<std::string, std::string> vars = {});

    // Runs the setup (again); files left by an earlier start are kept.
    Result<std::shared_ptr<AppState>> start(std::vector<std::string> args = {"qelm"});

    const TempDir& dir() const { return dir_; }
    std::filesystem::path app_dir() const;
    datadir::LocateInput locate() const;

    std::map<std::string, std::string> vars;
    // The executable's path: by default a folder in the temporary home.
    std::filesystem::path exe;
    std::shared_ptr<app::RecordingHandle> handle = std::make_shared<app::RecordingHandle>();
    // What the next start's transfers wait: the real values unless a test scales them.
    TransferTimings timings;
    std::shared_ptr<AppState> st;

private:
    TempDir dir_;
};

}  // namespace qelm::test
