/*
 * Development-mode build source. Channel status and offered builds come from the channel's release
 * fixture, and an install plays timed progress phases instead of fetching anything. MockBuilds
 * forwards install to mock_install. That function skips the phases when the build recorded under
 * the channel's key already has the fixture's version, then records a build whose paths lie under
 * the data root. startable compares against the same latest_version that install records, so a
 * build this source just installed counts as startable. builds() hands out one shared instance.
 */
#include "workflows/devmode/devmode.hpp"

#include <thread>

#include "records/api/types/fixtures.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/installer/paths.hpp"
#include "workflows/installer/build_source.hpp"
#include "workflows/installer/channel.hpp"

namespace qelm::devmode {
namespace {

namespace fs = std::filesystem;
using namespace installer;

// The version a channel's install gives: its fixture's, or "0.0.0" without one.
std::string latest_version(std::string_view channel) {
    // A missing fixture and a fixture without a version both give "0.0.0", so install and
    // startable agree even for a channel with no fixture.
    return api::mock::release_fixture(channel).value_or(api::mock::ReleaseFixture{}).version.value_or("0.0.0");
}

// Timed phases, nothing fetched and no file written but "installed.json".
Result<InstalledBuild> mock_install(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                    std::string_view channel, const std::optional<std::string>& minecraft_version,
                                    const std::shared_ptr<ProgressCounters>& counters, const fsutil::LockHold& held,
                                    const std::stop_token& cancel) {
    using namespace std::chrono_literals;
    // The same key is read and written below, so installing again under it replaces the earlier
    // record.
    const std::string key = build_key(channel, minecraft_version);
    const auto entry = api::mock::release_fixture(channel).value_or(api::mock::ReleaseFixture{});
    const std::string version = latest_version(channel);
    // An empty requested version counts as none; the fixture's Minecraft version comes next, then
    // "26.2".
    std::string mc =
        minecraft_version && !minecraft_version->empty() ? *minecraft_version : entry.minecraft.value_or("26.2");

    auto existing = take_installed_build(st, key);
    // The phases run on a first install or when the fixture's version differs from the record; a
    // matching record goes straight to being rewritten with a fresh installed_at.
    if (!existing || existing->version != version) {
        // The fixture's size plus 380000000; e.g. a size of 20000000 gives 400000000, and no size
        // gives 420000000.
        const std::uint64_t total = entry.size ? 380000000 + *entry.size : 420000000;
        constexpr std::uint64_t files = 4212, steps = 48;
        counters->total_bytes = total;
        counters->files_total = files;
        {
            // The reporter lives only for the download loop, so its scope closes before the
            // extracting and runtime events are sent.
            ProgressReporter reporter(app, std::string(profile_id), InstallPhase::downloading, counters);
            for (std::uint64_t i = 1; i <= steps; ++i) {
                // Cancellation is checked once per step, before each 75 ms pause, so a cancel
                // returns within about one step and records nothing.
                if (cancel.stop_requested()) return fail(AppError::cancelled());
                std::this_thread::sleep_for(75ms);
                // Multiplying before dividing lands the last step exactly on the totals; e.g. step
                // 1 of 420000000 bytes gives 8750000, and 4212 files gives 87 (4212 / 48 rounded
                // down).
                counters->done_bytes = i * total / steps;
                counters->files_done = i * files / steps;
            }
        }
        // Extracting and runtime are announced with the counters as the download loop left them,
        // each followed by a fixed pause.
        emit_install_progress(*app, profile_id, InstallPhase::extracting, *counters, 0);
        std::this_thread::sleep_for(400ms);
        emit_install_progress(*app, profile_id, InstallPhase::runtime, *counters, 0);
        std::this_thread::sleep_for(600ms);
    }

    const fs::path& root = st.paths.data_root;
    InstalledBuild b;
    b.channel = std::string(channel);
    b.version = version;
    b.minecraft_version = mc;
    b.asset_index = mc;
    // The directory depends only on the version, under a "mock" folder, so two channels with the
    // same fixture version point at the same directory.
    b.dir = st.paths.builds_dir / "mock" / version;
    b.executable = "qelm.exe";
    b.resources_dir = b.dir / "resources";
    b.installed_at = fsutil::now_unix();
    b.mock = true;
    b.java = root / "shared" / "runtimes" / "java-runtime-delta" / "bin" / "java.exe";
    b.server_jar = servers_dir(root) / mc / "server.jar";
    // The lock hold is passed on to the save, and a failed save is returned before any build is.
    TRY(save_installed_build(root, key, b, held));
    return b;
}

class MockBuilds final : public BuildSource {
public:
    Result<ChannelStatus> channel_status(AppState&, std::string_view channel, const std::optional<std::string>&,
                                         const std::optional<InstalledBuild>& installed) const override {
        ChannelStatus s;
        s.channel = channel;
        if (auto entry = api::mock::release_fixture(channel)) {
            s.latest_version = entry->version;
            s.minecraft_version = entry->minecraft;
            s.download_size = entry->size;
        }
        if (installed) s.installed_version = installed->version;
        // An update is offered when nothing is installed, when the fixture has no version, or when
        // the versions differ; e.g. installed "1.2.0" against fixture "1.3.0" gives true.
        s.update_available = !installed || !s.latest_version || *s.latest_version != installed->version;
        return s;
    }

    Result<std::vector<OfferedBuild>> client_builds(AppState&, std::string_view channel) const override {
        std::vector<OfferedBuild> out;
        auto entry = api::mock::release_fixture(channel);
        // At most one offered build, and only when the fixture names both versions; a missing size
        // is offered as 0.
        if (entry && entry->version && entry->minecraft)
            out.push_back({*entry->minecraft, *entry->version, entry->size.value_or(0)});
        return out;
    }

    // The channel's latest build is the one installed, as its install would find it.
    bool startable(AppState&, const InstalledBuild& installed) const override {
        return installed.version == latest_version(installed.channel);
    }

    Result<InstalledBuild> install(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                   std::string_view channel, const std::optional<std::string>& minecraft_version, bool,
                                   const std::shared_ptr<ProgressCounters>& counters, const fsutil::LockHold& held,
                                   const std::stop_token& cancel) const override {
        // The verify flag is dropped, as there is nothing downloaded to verify.
        return mock_install(app, st, profile_id, channel, minecraft_version, counters, held, cancel);
    }
};

}  // namespace

// A function-local static: built once on the first call, with thread-safe initialisation, then
// shared by every caller.
const BuildSource& builds() {
    static const MockBuilds builds;
    return builds;
}

}  // namespace qelm::devmode
