#include "workflows/mods/planner.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/profiles/store.hpp"
#include "records/versions/version.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/mods.hpp"
#include "workflows/mods/catalog.hpp"

namespace qelm::mods {
namespace {

using json::Value;

constexpr std::string_view builtin_names[] = {"minecraft", "qelm", "tovrik", "java"};

struct Pending {
    std::string name;
    Value requirement;
    bool dependency = false;
    std::optional<std::string> exact;
};

struct Planned {
    ModVersionWire version;
    std::string name;  // the name it was requested under
    bool dependency = false;
};

// A package that arrived in its part file and passed every check.
struct Downloaded {
    Planned entry;
    PartFile part;
    std::string sha256;
    ModMetadata meta;
};

bool is_builtin(std::string_view name) {
    return std::find(std::begin(builtin_names), std::end(builtin_names), name) != std::end(builtin_names);
}

AppError conflicting(std::string_view name, std::string_view planned, const Value& requirement) {
    return AppError::conflict(fmt::format("Mods need conflicting versions of `{}`: {} is planned but {} is required",
                                          name, planned, versions::describe_requirement(requirement)));
}

AppError digest_mismatch(const ModVersionWire& v) {
    return AppError::integrity(fmt::format("{} does not match its published SHA-256", v.file_name));
}

bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// GET of a published package with the service client's own HTTP client: its default
// headers, no bearer, no overall limit. Each piece goes to `sink` as it arrives, never kept.
// A body that runs past its published size is cut off by the client and fails like a wrong
// digest.
Status fetch_package(const api::ApiClient& client, const ModVersionWire& v,
                     const std::function<Status(std::string_view)>& sink) {
    http::Request req;
    req.url = v.file_url;
    req.max_body_bytes = v.size;
    std::uint16_t refused_status = 0;
    std::optional<AppError> sink_error;
    auto on_head = [&](const http::Head& head) {
        if (head.status >= 400 && head.status <= 599) refused_status = head.status;
        return refused_status == 0;
    };
    auto on_body = [&](std::string_view piece) {
        if (auto taken = sink(piece); !taken) sink_error = std::move(taken.error());
        return !sink_error;
    };
    auto head = client.http().stream(req, on_head, on_body);
    if (sink_error) return fail(std::move(*sink_error));
    if (refused_status != 0)
        return fail(api::map_transport_error(
            {http::Error::Kind::other, fmt::format("HTTP status {}", http::status_text(refused_status))}));
    if (!head && head.error().kind == http::Error::Kind::too_large) return fail(digest_mismatch(v));
    if (!head) return fail(api::map_transport_error(head.error()));
    return {};
}

// Fetches an entry's package into its part file, hashed as it is written, and checks it.
Result<Downloaded> download(const api::ApiClient& client, Planned entry, PartFile part) {
    const ModVersionWire& v = entry.version;
    crypto::Hasher hasher(crypto::Digest::sha256);
    auto sink = [&](std::string_view piece) -> Status {
        hasher.update(piece);
        return files::write_all(part.fd(), piece, part.path());
    };
    if (api::is_mock_package_url(v.file_url)) {
        TRY(sink(TRY(api::fetch_mock_package(client, v.file_url))));
    } else {
        if (!v.file_url.starts_with("https://")) return fail(AppError::integrity("mod download must use https"));
        if (v.size > max_package_bytes) return fail(package_too_large());
        TRY(fetch_package(client, v, sink));
    }
    std::string digest = hasher.hex();
    if (!same_digest(digest, v.sha256)) return fail(digest_mismatch(v));
    ModMetadata meta = TRY(read_package(TRY(files::open_regular(part.path()))));
    if (meta.id != v.metadata.id)
        return fail(AppError::integrity(
            fmt::format("package id `{}` does not match the catalogue id `{}`", meta.id, v.metadata.id)));
    return Downloaded{std::move(entry), std::move(part), std::move(digest), std::move(meta)};
}

// Breadth-first resolution of the requested mod and its dependencies.
Result<std::map<std::string, Planned>> resolve(AppState& st, const std::vector<InstalledMod>& installed,
                                               const std::optional<std::string>& minecraft, std::string_view slug,
                                               const std::optional<std::string>& exact, bool forced) {
    std::map<std::string, Planned> plan;
    std::deque<Pending> queue;
    queue.push_back({std::string(slug), Value("*"), false, exact});
    bool first = true;
    while (!queue.empty()) {
        Pending req = std::move(queue.front());
        queue.pop_front();
        const bool requested = std::exchange(first, false);
        const std::string& n = req.name;
        const Value& r = req.requirement;
        if (is_builtin(n)) continue;

        // Already planned, under its name or through a planned mod's `provides`.
        const Planned* planned = nullptr;
        if (auto it = plan.find(n); it != plan.end()) planned = &it->second;
        for (auto it = plan.begin(); !planned && it != plan.end(); ++it) {
            const auto& provides = it->second.version.metadata.provides;
            if (std::find(provides.begin(), provides.end(), n) != provides.end()) planned = &it->second;
        }
        if (planned) {
            if (versions::version_matches(r, planned->version.version)) continue;
            return fail(conflicting(n, planned->version.version, r));
        }

        if (!(requested && forced)) {
            auto it = std::find_if(installed.begin(), installed.end(),
                                   [&](const InstalledMod& m) { return provides_name(m, n); });
            if (it != installed.end() && versions::version_matches(r, it->version)) continue;
        }

        auto versions = api::get_mod_versions(*st.api, n);
        if (!versions) {
            const AppError& e = versions.error();
            if (e.kind() == AppError::Kind::api && e.status() == 404)
                return fail(AppError::not_found(fmt::format("Requires `{}` {}, which is not in the Qelm mod catalogue",
                                                            n, versions::describe_requirement(r))));
            return fail(std::move(versions.error()));
        }
        auto chosen = pick_version(std::move(*versions), r, minecraft, req.exact);
        if (!chosen) {
            if (minecraft)
                return fail(AppError::conflict(fmt::format("No version of `{}` matching {} supports Minecraft {}", n,
                                                           versions::describe_requirement(r), *minecraft)));
            return fail(
                AppError::conflict(fmt::format("No version of `{}` matches {}", n, versions::describe_requirement(r))));
        }
        for (const auto& [dep, dep_req] : chosen->metadata.depends) queue.push_back({dep, dep_req, true, std::nullopt});
        plan.insert_or_assign(n, Planned{std::move(*chosen), n, req.dependency});
    }
    return plan;
}

// The plan against the mods that stay: what it would break, and whose needs it would fail.
Status check_plan(const std::map<std::string, Planned>& plan, const std::vector<InstalledMod>& installed) {
    std::vector<const InstalledMod*> staying;
    for (const auto& m : installed)
        if (!plan.contains(m.id)) staying.push_back(&m);
    auto incompatible = [](std::string_view a, std::string_view av, std::string_view b, std::string_view bv) {
        return AppError::conflict(fmt::format("{} {} is incompatible with {} {}", a, av, b, bv));
    };
    for (const auto& [key, p] : plan) {
        const ModMetadata& meta = p.version.metadata;
        for (const auto& [b, br] : meta.breaks) {
            for (const InstalledMod* s : staying)
                if (provides_name(*s, b) && versions::version_matches(br, s->version))
                    return fail(incompatible(meta.id, meta.version, s->name, s->version));
            for (const auto& [qkey, q] : plan)
                if (q.version.metadata.id == b && versions::version_matches(br, q.version.version))
                    return fail(incompatible(meta.id, meta.version, q.version.metadata.id, q.version.version));
        }
        for (const InstalledMod* s : staying) {
            auto it = s->depends.find(meta.id);
            if (it != s->depends.end() && !versions::version_matches(it->second, meta.version))
                return fail(
                    AppError::conflict(fmt::format("{} requires {} {}, but this would install {}", s->name, meta.id,
                                                   versions::describe_requirement(it->second), meta.version)));
        }
    }
    return {};
}

// A download's file error, or the profile's end where that is its cause: a deletion, in any
// process, takes the game folder with the part files in it. Looked up under the mods folder's
// lock, so a deletion under way is seen done, as every mod command sees a profile gone.
AppError profile_gone_or(AppState& st, std::string_view profile_id, const std::filesystem::path& dir, AppError error) {
    if (error.kind() != AppError::Kind::io) return error;
    auto held = lock_profile_mods(st.profiles, profile_id, dir);
    if (!held && held.error().kind() == AppError::Kind::not_found) return std::move(held.error());
    return error;
}

}  // namespace

constexpr auto install_outcome =
    json::describe<InstallOutcome>({"InstallOutcome"}, json::req("installed", &InstallOutcome::installed));
constinit const json::Writer<InstallOutcome> InstallOutcome::codec = json::writer<install_outcome>;

bool provides_name(const InstalledMod& mod, std::string_view name) {
    return mod.id == name || std::find(mod.provides.begin(), mod.provides.end(), name) != mod.provides.end();
}

Result<InstallOutcome> plan_and_install(AppHandle& handle, AppState& st, std::string_view profile_id,
                                        std::string_view slug, const std::optional<std::string>& exact,
                                        bool update_mode) {
    const profiles::Profile profile = TRY(profiles::load_profile(st.profiles, profile_id));
    // Planned from a reading, with the catalogue's answers, before any lock: a plan refused makes
    // nothing. It is checked again against the folder once the lock is had, before it lands.
    const std::vector<InstalledMod> installed = TRY(list_installed(st.profiles, profile_id, LockWait::never));
    const auto minecraft = minecraft_version(st, profile.channel, profile.minecraft_version);

    auto plan = TRY(resolve(st, installed, minecraft, slug, exact, exact.has_value() || update_mode));
    TRY(check_plan(plan, installed));
    const std::map<std::string, Planned> planned = plan;

    // Each package goes to a part file of its own as it arrives, one after another in key
    // order; only once every one of them has arrived and passed are they put in place. A
    // failure drops the part files, and the next mod command removes those of a killed run.
    std::vector<std::string> names;
    for (const auto& [key, entry] : plan) names.push_back(TRY(check_package_file_name(entry.version.file_name)));
    // Made only once the plan stands: a refused install makes nothing, no folder and no profile.
    const std::filesystem::path dir = TRY(mods_dir(st.profiles, profile_id));
    std::vector<PartFile> parts;
    {
        auto lock = TRY(lock_profile_mods(st.profiles, profile_id, dir));
        for (const auto& name : names) parts.push_back(TRY(PartFile::create(lock, name)));
    }
    std::vector<Downloaded> packages;
    packages.reserve(plan.size());
    std::size_t next = 0;
    for (auto& [key, entry] : plan) {
        auto arrived = download(*st.api, std::move(entry), std::move(parts[next++]));
        if (!arrived) return fail(profile_gone_or(st, profile_id, dir, std::move(arrived.error())));
        packages.push_back(std::move(*arrived));
    }

    InstallOutcome outcome;
    {
        auto lock = TRY(lock_profile_mods(st.profiles, profile_id, dir));
        ModIndex index = TRY(in_step(lock)).index;
        // Another command may have changed the folder since the plan was made.
        TRY(check_plan(planned, index.mods));
        // Replaced files go only once the index no longer names them.
        std::vector<std::string> replaced;
        parts.clear();
        for (Downloaded& d : packages) {
            const std::string& file = d.part.name();
            // The id stands in this one file from now on.
            Displaced old = take_place(index, d.meta.id, file);
            replaced.insert(replaced.end(), old.replaced.begin(), old.replaced.end());
            // Once explicit, always explicit; installing a former dependency on request makes it explicit.
            const bool dependency = old.dependency.value_or(true) && d.entry.dependency;
            InstalledMod record = make_installed_mod(d.meta, d.entry.name, file, d.sha256, dependency, "catalog");
            index.mods.push_back(record);
            outcome.installed.push_back(std::move(record));
            parts.push_back(std::move(d.part));
        }
        TRY(put_in_place(lock, parts, std::move(index), replaced));
    }
    handle.emit("mods://changed", Value(std::string(profile_id)));
    return outcome;
}

}  // namespace qelm::mods
