#include "workflows/installer/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "records/profiles/input.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/installer/download.hpp"
#include "systems/installer/manifest.hpp"
#include "systems/installer/mojang.hpp"
#include "systems/installer/paths.hpp"
#include "systems/installer/resources.hpp"
#include "systems/installer/runtime.hpp"
#include "systems/microsoft/accounts.hpp"
#include "systems/microsoft/xbox.hpp"
#include "workflows/installer/build_source.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm::installer {
namespace {

namespace fs = std::filesystem;

// Runs one download batch with its reporter, which is stopped and awaited before the
// batch's result is looked at.
Status download_batch(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                      InstallPhase phase, std::vector<DownloadItem> items,
                      const std::shared_ptr<ProgressCounters>& counters, std::size_t concurrency,
                      const std::stop_token& cancel) {
    ProgressReporter reporter(app, std::string(profile_id), phase, counters);
    return download_all(std::move(items), st.api->http(), counters, cancel, concurrency, st.config.timings);
}

// A path of the previous record that still names a regular file.
std::optional<fs::path> still_there(const std::optional<fs::path>& p) {
    std::error_code ec;
    if (p && fs::is_regular_file(*p, ec)) return p;
    return std::nullopt;
}

struct Singleplayer {
    std::optional<fs::path> java;
    std::optional<fs::path> server_jar;
};

// The Java runtime and the server jar: one batch, then the runtime's links.
Result<Singleplayer> singleplayer_files(const std::shared_ptr<AppHandle>& app, AppState& st,
                                        std::string_view profile_id, const mojang::MinecraftPlan& mc,
                                        const std::shared_ptr<ProgressCounters>& counters, std::size_t concurrency,
                                        const std::stop_token& cancel) {
    Singleplayer out;
    std::vector<DownloadItem> items;
    std::optional<runtime::RuntimePlan> rt;
    if (mc.java_component) {
        rt = TRY(runtime::prepare_runtime(st.api->http(), st.config.endpoints, st.paths.data_root, *mc.java_component));
        items = rt->items;
    }
    if (mc.server) {
        // The version as the folder that holds the client jar names it.
        std::string version = text::decode_lossy(mc.client_jar.parent_path().filename().native());
        auto server = TRY(server_jar_path(st.paths.data_root, version, *mc.server));
        items.push_back(std::move(server.item));
        out.server_jar = std::move(server.path);
    }
    TRY(download_batch(app, st, profile_id, InstallPhase::runtime, std::move(items), counters, concurrency, cancel));
    if (rt) {
        TRY(qelm::runtime::run_blocking([&rt] {
            return runtime::create_links_and_marker(rt->runtime_dir, rt->layout.directories, rt->layout.links,
                                                    rt->layout.files, rt->marker);
        }));
        out.java = rt->java;
    }
    return out;
}

// Deletes the key's other version folders; links and files stay, and links are never followed,
// the key's own folder included: it is listed and emptied from its descriptor.
void prune(const fs::path& key_dir, const fs::path& keep, const std::optional<fs::path>& previous) {
    auto dir = files::open_folder(key_dir, files::Create::no);
    if (!dir) return;
    auto names = files::list_folder(dir->get(), key_dir);
    if (!names) return;
    for (const auto& name : *names) {
        const fs::path p = key_dir / name;
        if (p == keep || (previous && p == *previous)) continue;
        struct stat st {};
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        (void)files::remove_at(dir->get(), name, p);
    }
}

// Two manifest entries that give the same file (from any address).
bool same_file(const ManifestFile& a, const ManifestFile& b) {
    return a.size == b.size && a.executable == b.executable &&
           text::ascii_lower(a.sha256) == text::ascii_lower(b.sha256);
}

InstallPhase final_phase(const Result<InstalledBuild>& r) {
    if (r) return InstallPhase::done;
    return r.error().kind() == AppError::Kind::cancelled ? InstallPhase::cancelled : InstallPhase::failed;
}

// The install, once its lock is held.
Result<InstalledBuild> install_holding(const std::shared_ptr<AppHandle>& app, AppState& st,
                                       std::string_view profile_id, std::string_view channel,
                                       const std::optional<std::string>& minecraft_version, bool verify,
                                       std::stop_token cancel, const InstallLock::Guard& guard) {
    if (test_seam::holding_lock) test_seam::holding_lock();
    // Every request, archive entry and file check of the install, in whichever step, ends at a cancel.
    qelm::runtime::StopScope scope(cancel);
    auto counters = std::make_shared<ProgressCounters>();
    emit_install_progress(*app, profile_id, InstallPhase::manifest, *counters, 0);

    auto result = outside_systems(st).builds.install(app, st, profile_id, channel, minecraft_version, verify, counters,
                                                     guard.hold(), cancel);
    emit_install_progress(*app, profile_id, final_phase(result), *counters, 0);
    return result;
}

}  // namespace

AppError install_busy() { return AppError::conflict("Another download is already running"); }

Status check_build_key(std::string_view channel, const std::optional<std::string>& minecraft_version) {
    if (!profiles::is_known_channel(channel)) return fail(AppError::invalid("Unknown build channel"));
    if (minecraft_version && !minecraft_version->empty() && !profiles::is_valid_minecraft_version(*minecraft_version))
        return fail(AppError::invalid("Invalid Minecraft version"));
    return {};
}

Result<InstalledBuild> ensure_build(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                    std::string_view channel, const std::optional<std::string>& minecraft_version,
                                    bool verify, std::stop_token cancel) {
    TRY(check_build_key(channel, minecraft_version));
    auto guard = TRY(st.install_lock.try_lock(st.paths));
    if (!guard) return fail(install_busy());
    return install_holding(app, st, profile_id, channel, minecraft_version, verify, std::move(cancel), *guard);
}

Result<InstalledBuild> build_to_start(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                      std::string_view channel, const std::optional<std::string>& minecraft_version,
                                      std::stop_token cancel) {
    TRY(check_build_key(channel, minecraft_version));
    auto guard = TRY(st.install_lock.try_lock(st.paths));
    if (!guard) {
        // Another install holds the data folder: a build that needs nothing fetched starts as
        // it stands, beside it; only one that must come first waits its turn.
        auto installed = take_installed_build(st, build_key(channel, minecraft_version));
        if (installed && outside_systems(st).builds.startable(st, *installed)) return std::move(*installed);
        return fail(install_busy());
    }
    return install_holding(app, st, profile_id, channel, minecraft_version, false, std::move(cancel), *guard);
}

bool program_stands(const InstalledBuild& build) {
    std::error_code ec;
    return fs::exists(build.dir / build.executable, ec);
}

Result<InstalledBuild> install_build(const std::shared_ptr<AppHandle>& app, AppState& st, std::string_view profile_id,
                                     std::string_view channel, const std::optional<std::string>& minecraft_version,
                                     bool verify, const std::shared_ptr<ProgressCounters>& counters,
                                     const fsutil::LockHold& held, const std::stop_token& cancel) {
    const fs::path& root = st.paths.data_root;
    const std::string key = build_key(channel, minecraft_version);
    // A damaged index holds nothing to go back to; the save below keeps it aside.
    const InstalledIndex index = load_installed_index(root).value_or(InstalledIndex{});
    std::optional<InstalledBuild> previous;
    if (auto it = index.channels.find(index_key(key, false)); it != index.channels.end()) previous = it->second;

    auto signed_manifest = fetch_signed_manifest(*st.api, channel);
    if (!signed_manifest) {
        if (signed_manifest.error().kind() == AppError::Kind::network && previous && program_stands(*previous))
            return *previous;  // offline start: nothing fetched, written or pruned
        return fail(signed_manifest.error());
    }
    const ReleaseManifest manifest = TRY(verify_release_manifest(*signed_manifest, st.config.release_pubkey));
    const ClientRelease release = TRY(pick_client_release(manifest, this_os, this_arch, minecraft_version));

    const fs::path build_dir = st.paths.builds_dir / key / release.version;
    TRY(safe_join(build_dir, release.executable));

    // Files of any installed build, by content, so an unchanged file is copied, not fetched.
    std::map<std::string, fs::path> reuse;
    for (const auto& [k, build] : index.channels) {
        if (build.mock) continue;
        for (const auto& f : build.files)
            if (auto p = safe_join(build.dir, f.path)) reuse.insert_or_assign(text::ascii_lower(f.sha256), *p);
    }
    const bool trust = previous && previous->version == release.version && !verify;
    std::vector<DownloadItem> plan;
    plan.reserve(release.files.size());
    // Two downloads to one target would race on one partial file: a path listed twice is
    // fetched once when both entries describe the same file, else the manifest is refused.
    std::map<fs::path, const ManifestFile*> listed;
    for (const auto& f : release.files) {
        fs::path target = TRY(safe_join(build_dir, f.path));
        if (auto [it, first] = listed.try_emplace(target, &f); !first) {
            if (same_file(*it->second, f)) continue;
            return fail(AppError::integrity(fmt::format("duplicate path in manifest: {}", f.path)));
        }
        DownloadItem item;
        item.hash_kind = HashKind::Sha256;
        item.expected_hash = text::ascii_lower(f.sha256);
        item.url = f.url;
        item.target = std::move(target);
        if (auto it = reuse.find(item.expected_hash); it != reuse.end() && it->second != item.target)
            item.copy_from = it->second;
        item.size = f.size;
        item.trust_existing = trust;
        plan.push_back(std::move(item));
    }
    // A file listed inside another would need a folder where that one's file belongs.
    for (const auto& [target, f] : listed)
        for (fs::path up = target.parent_path(); up != build_dir && up.has_relative_path(); up = up.parent_path())
            if (listed.contains(up))
                return fail(AppError::integrity(fmt::format("duplicate path in manifest: {}", f->path)));

    // Ownership, before anything of Mojang's is fetched.
    auto account = microsoft::playing_account(st);
    if (!account) return fail(AppError::no_minecraft_account());
    const std::string token = TRY(microsoft::valid_game_token(st, account->uuid));
    TRY(microsoft::xbox::fetch_game_profile(st.api->http(), st.config.endpoints, token));

    mojang::MinecraftPlan mc =
        TRY(mojang::prepare_minecraft(st.api->http(), st.paths, st.config.endpoints, release.minecraft_version));
    std::move(mc.items.begin(), mc.items.end(), std::back_inserter(plan));
    mc.items.clear();

    const std::size_t concurrency = lib::settings_snapshot(st).concurrent_downloads;
    TRY(download_batch(app, st, profile_id, InstallPhase::downloading, std::move(plan), counters, concurrency, cancel));

    for (const auto& f : release.files) {
        if (!f.executable) continue;
        fs::path p = TRY(safe_join(build_dir, f.path));
        TRY(fsutil::make_executable(p));
    }

    emit_install_progress(*app, profile_id, InstallPhase::extracting, *counters, 0);
    const std::string marker = resources_marker(mc.client_sha1);
    bool current = marker_matches(mc.resources_dir / extracted_marker_file, marker);
    // A verify checks the resources themselves against the jar, never the marker alone. Both
    // run under the install's stop, which the blocking pool carries.
    if (current && verify)
        current = TRY(qelm::runtime::run_blocking([&] { return resources_match(mc.client_jar, mc.resources_dir); }));
    if (!current)
        TRY(qelm::runtime::run_blocking(
            [&] { return extract_vanilla_resources(mc.client_jar, mc.resources_dir, marker); }));

    emit_install_progress(*app, profile_id, InstallPhase::runtime, *counters, 0);
    auto sp = singleplayer_files(app, st, profile_id, mc, counters, concurrency, cancel);
    if (!sp) {
        if (sp.error().kind() == AppError::Kind::cancelled) return fail(sp.error());
        log::line("[installer] singleplayer files unavailable: {}", sp.error().display());
        sp = Singleplayer{previous ? still_there(previous->java) : std::nullopt,
                          previous ? still_there(previous->server_jar) : std::nullopt};
    }

    InstalledBuild b;
    b.channel = std::string(channel);
    b.version = release.version;
    b.minecraft_version = release.minecraft_version;
    b.asset_index = mc.asset_index;
    b.dir = build_dir;
    b.executable = release.executable;
    b.resources_dir = mc.resources_dir;
    b.files = release.files;
    b.installed_at = fsutil::now_unix();
    b.mock = false;
    b.java = sp->java;
    b.server_jar = sp->server_jar;
    TRY(save_installed_build(root, key, b, held));

    prune(st.paths.builds_dir / key, build_dir, previous ? std::optional<fs::path>(previous->dir) : std::nullopt);
    return b;
}

}  // namespace qelm::installer
