// One stored document read by the launcher's own reader for it, in a process of its own, so
// that a test can read the peak memory of that read and nothing else: read_stored KIND FILE.
// KIND is profile, accounts, settings, data_location, installed, mod_index, plan_journal or
// news. It prints whether the document was read whole ("read") or taken as damaged
// ("damaged"), the process's peak resident memory in KiB (VmHWM) and the read's milliseconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "records/builds/index.hpp"
#include "records/datadir/location.hpp"
#include "records/microsoft/account.hpp"
#include "records/mods/index.hpp"
#include "records/mods/plan_journal.hpp"
#include "records/profiles/profile.hpp"
#include "records/settings/settings.hpp"
#include "systems/content/news.hpp"

namespace fs = std::filesystem;
using namespace qelm;

namespace {

// Whether the reader of `kind` took the document at `file` as it stands.
std::optional<bool> read(std::string_view kind, const fs::path& file) {
    if (kind == "profile") return profiles::read_profile_file(file).has_value();
    if (kind == "accounts") return !microsoft::load_accounts(file).empty();
    if (kind == "settings") return lib::load_settings(file).language != LauncherSettings{}.language;
    if (kind == "installed") return installer::read_installed_index(file).has_value();
    if (kind == "mod_index") return !mods::load_index(file.parent_path()).empty();
    if (kind == "news") return content::read_news_cache(file).has_value();
    if (kind == "plan_journal") {
        // A journal that reads is settled and goes; one that does not is kept aside.
        files::add_own_root(file.parent_path());
        if (!mods::settle_plan(file.parent_path())) return std::nullopt;
        return fs::is_empty(file.parent_path());
    }
    if (kind == "data_location") {
        // The pointer file in the application folder of a home beside it: the data root it
        // names is taken only when it reads.
        const fs::path home = file.parent_path().parent_path();
        datadir::LocateInput in;
        in.env = [home](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_DATA_HOME") return home.string();
            if (std::string_view(name) == "HOME") return home.string();
            return std::nullopt;
        };
        in.passwd_home = [] { return std::optional<fs::path>(); };
        auto paths = datadir::resolve_data_paths(in);
        if (!paths) return std::nullopt;
        return paths->data_root == home / "named-root";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: read_stored KIND FILE\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto whole = read(argv[1], argv[2]);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!whole) return 1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmHWM:")) continue;
        std::printf("%s %s %lld\n", *whole ? "read" : "damaged", line.substr(6).c_str(), static_cast<long long>(ms));
        return 0;
    }
    return 3;
}
