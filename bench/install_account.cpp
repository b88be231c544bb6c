// Stores one signed-in Minecraft account for bench/install.sh: its entry in accounts.json
// and a game token good for a day in the Secret Service, in the data root that qelm-cli
// finds from the same environment. Run on a private keyring (with-secret-service.sh).
// Usage: bench_install_account UUID NAME
#include <cstdio>
#include <string>

#include "app/recording_handle.hpp"
#include "app/setup.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/secrets.hpp"
#include "systems/microsoft/accounts.hpp"

int main(int argc, char** argv) {
    using namespace qelm;
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_install_account UUID NAME\n");
        return 2;
    }
    const std::string uuid = argv[1];
    lib::SetupInput in{.args = {argv[0]},
                       .locate = datadir::LocateInput::from_process(),
                       .handle = std::make_shared<app::RecordingHandle>(),
                       .show_window_fallback = false};
    auto st = lib::setup_app(std::move(in));
    if (!st) {
        std::fprintf(stderr, "start failed: %s\n", st.error().display().c_str());
        return 1;
    }
    McAccount account{uuid, argv[2], std::nullopt, fsutil::now_unix(), false, false};
    McToken token{"bench-game-token", fsutil::now_unix() + 86400};
    Status saved = microsoft::upsert_account(**st, account);
    if (saved) saved = api::write_secret(microsoft::token_entry(uuid), json::write(json::to_value(token)));
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().display().c_str());
        return 1;
    }
    return 0;
}
