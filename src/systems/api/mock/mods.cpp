#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/url_encoding.hpp"
#include "platform/zip.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

using json::Value;

constexpr std::uint64_t day = 86'400;
// Placeholder addresses of the detail's links.
constexpr std::string_view source_base = "https://code.qelm.example/mods/src/";
constexpr std::string_view issues_url = "https://code.qelm.example/mods/issues";

// The static empty array gives callers a reference that stays valid when the fixtures hold no
// "mods" array.
const Value& fixture_mods() {
    static const Value empty = Value::array();
    const Value* v = json::find(fixtures(), "mods");
    return v && v->is_array() ? *v : empty;
}

// A member's text; the empty text when missing or not a text.
std::string text_of(const Value& obj, std::string_view key) {
    const Value* v = json::find(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Exact, case-sensitive match on "slug"; the first fixture with that slug wins.
const Value* by_slug(std::string_view slug) {
    for (const Value& m : fixture_mods()) {
        const Value* s = json::find(m, "slug");
        if (s && s->is_string() && s->get_ref<const std::string&>() == slug) return &m;
    }
    return nullptr;
}

// Gives none for text that parse_u64 rejects and for values above 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto n = text::parse_u64(s);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// The fixture's download count, when it is a non-negative whole number.
std::optional<std::uint64_t> downloads_of(const Value& mod) {
    // Accepts both unsigned and signed JSON integers; a negative or non-integer count reads as
    // none.
    const Value* d = json::find(mod, "downloads");
    if (d && d->is_number_unsigned()) return d->get<std::uint64_t>();
    if (d && d->is_number_integer() && d->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(d->get<std::int64_t>());
    return std::nullopt;
}

// Subtracts seconds from now, floored at zero instead of wrapping.
std::uint64_t days_before(std::uint64_t now, std::uint64_t seconds) { return now > seconds ? now - seconds : 0; }

// The Minecraft version every mock mod version supports: the fixtures' stable release's.
std::string published_game_version() {
    // When the stable release fixture is missing or names no Minecraft version, the literal
    // fallback below is used.
    auto stable = release_fixture("stable");
    std::string mc = stable ? stable->minecraft.value_or("") : std::string();
    return mc.empty() ? "26.2" : mc;
}

}  // namespace

const Value* find_mod(std::string_view slug) {
    if (const Value* m = by_slug(slug)) return m;
    // "zoom-2" and "zoom-3" are the slugs of the list's repeated rounds.
    auto dash = slug.rfind('-');
    // Only the text after the last dash is tried, and any u32 suffix is accepted. "zoom-2" and
    // "zoom-7" both resolve to "zoom", while "zoom-x" resolves to nothing.
    if (dash == std::string_view::npos || !parse_u32(slug.substr(dash + 1))) return nullptr;
    return by_slug(slug.substr(0, dash));
}

Value mod_summary(const Value& mod, std::uint64_t now) {
    auto downloads = downloads_of(mod);
    Value s = Value::object();
    s["author"] = member_or_null(mod, "author");
    s["icon_url"] = nullptr;
    copy_members(s, mod, {{"name", "name"}, {"slug", "slug"}, {"summary", "summary"}, {"tags", "categories"}});
    // The age is the download count modulo 40, in days: 1234 downloads gives 34 days before now,
    // and no count gives now itself.
    s["updated_at"] = fsutil::format_rfc3339(days_before(now, (downloads ? *downloads % 40 : 0) * day));
    return s;
}

Value list_mods(std::string_view query, std::uint64_t now) {
    auto pairs = url::parse_query(query);
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = pairs.find(key);
        if (it == pairs.end()) return std::nullopt;
        return it->second;
    };
    const std::string q = text::to_lower(get("q").value_or(""));
    const std::string tag = get("tag").value_or("");
    const std::string sort = get("sort").value_or("updated");
    std::uint32_t page = 1;
    // A "+" in the query reads as a space, so "page=+3" arrives as " 3".
    if (auto p = parse_u32(text::trim(get("page").value_or(""))); p && *p > 1) page = *p;
    std::uint32_t per_page = 20;
    if (auto p = get("per_page")) {
        // Clamped to 1..50, so 0 becomes 1 and 100 becomes 50; unparsable text keeps 20.
        if (auto n = parse_u32(*p)) per_page = std::clamp<std::uint32_t>(*n, 1, 50);
    }

    std::vector<const Value*> kept;
    for (const Value& m : fixture_mods()) {
        // q is a lower-cased substring that may match any of name, summary or author.
        if (!q.empty()) {
            bool hit = false;
            for (const char* key : {"name", "summary", "author"})
                if (text::to_lower(text_of(m, key)).find(q) != std::string::npos) hit = true;
            if (!hit) continue;
        }
        if (!tag.empty()) {
            const Value* cats = json::find(m, "categories");
            // The tag must equal one of the "categories" strings exactly; a mod without that array
            // never matches.
            if (!cats || !cats->is_array() ||
                std::none_of(cats->begin(), cats->end(), [&](const Value& c) { return c.is_string() && c == tag; }))
                continue;
        }
        kept.push_back(&m);
    }
    // "created" orders by slug, "name" by lower-cased name, and any other value falls through to
    // downloads. Stable sorts keep fixture order among ties.
    if (sort == "created") {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Value* a, const Value* b) { return text_of(*a, "slug") < text_of(*b, "slug"); });
    } else if (sort == "name") {
        std::stable_sort(kept.begin(), kept.end(), [](const Value* a, const Value* b) {
            return text::to_lower(text_of(*a, "name")) < text::to_lower(text_of(*b, "name"));
        });
    } else {
        // Most downloaded first; a mod without a count after every mod with one.
        std::stable_sort(kept.begin(), kept.end(), [](const Value* a, const Value* b) {
            auto da = downloads_of(*a), db = downloads_of(*b);
            if (da && db) return *da > *db;
            return da.has_value() && !db.has_value();
        });
    }

    Value emitted = Value::array();
    // Only an unfiltered list repeats, in three rounds. The later rounds are renamed, so
    // "zoom"/"Zoom" also appears as "zoom-2"/"Zoom II" and "zoom-3"/"Zoom III".
    const int rounds = q.empty() && tag.empty() ? 3 : 1;
    static constexpr std::string_view suffixes[] = {"", "II", "III"};
    for (int round = 1; round <= rounds; ++round) {
        for (const Value* m : kept) {
            Value s = mod_summary(*m, now);
            if (round > 1) {
                s["slug"] = fmt::format("{}-{}", text_of(*m, "slug"), round);
                s["name"] = fmt::format("{} {}", text_of(*m, "name"), suffixes[round - 1]);
            }
            emitted.push_back(std::move(s));
        }
    }

    // total counts every round: 10 fixture mods unfiltered give 30. Page 2 at 20 per page returns
    // items 20 through 29, and a page past the end returns an empty array.
    const std::uint64_t total = emitted.size();
    const std::uint64_t start = (static_cast<std::uint64_t>(page) - 1) * per_page;  // cannot overflow
    Value items = Value::array();
    for (std::uint64_t i = start; i < total && i < start + per_page; ++i) items.push_back(std::move(emitted[i]));
    Value out = Value::object();
    out["items"] = std::move(items);
    out["page"] = page;
    out["per_page"] = per_page;
    out["total"] = total;
    return out;
}

// The requested slug, which may be a round slug, only sets source_url; everything else comes from
// the base mod.
Value mod_detail(std::string_view slug, const Value& mod, std::uint64_t now) {
    Value d = mod_summary(mod, now);
    d["created_at"] = d["updated_at"];
    d["description_md"] = fmt::format(
        "# {}\n\n{}\n\n## Features\n\n- Works with **Qelm Client 0.9+**\n- Configurable from the in-game mods "
        "screen\n- Zero overhead when disabled\n\n## Notes\n\nThis description is *mock data*. Report problems on "
        "the [issue tracker]({}).",
        text_of(mod, "name"), text_of(mod, "summary"), issues_url);
    d["homepage_url"] = nullptr;
    Value versions = mod_versions(mod, now);
    // latest_version is the first version in fixture order, not a sorted maximum.
    d["latest_version"] = versions.empty() ? Value(nullptr) : versions[0];
    d["license"] = "MIT";
    d["source_url"] = fmt::format("{}{}", source_base, slug);
    return d;
}

Value mod_versions(const Value& mod, std::uint64_t now) {
    const std::string slug = text_of(mod, "slug");
    const Value depends = member_or_null(mod, "depends");
    Value out = Value::array();
    const Value* versions = json::find(mod, "versions");
    if (!versions || !versions->is_array()) return out;
    // i stays the fixture position even when an element is skipped, so the derived dates keep
    // their spacing.
    for (std::size_t i = 0; i < versions->size(); ++i)
        if (auto v = mod_version(slug, depends, mod, i, (*versions)[i], now)) out.push_back(std::move(*v));
    return out;
}

std::optional<Value> mod_version(std::string_view slug, const Value& depends, const Value& mod, std::size_t index,
                                 const Value& version, std::uint64_t now) {
    if (!version.is_string()) return std::nullopt;
    const std::string v = version.get<std::string>();
    auto package = build_mod_package(slug, v, depends);
    if (!package) return std::nullopt;

    Value meta = Value::object();
    meta["breaks"] = Value::object();
    meta["depends"] = depends;
    meta["id"] = slug;
    meta["name"] = member_or_null(mod, "name");
    meta["provides"] = Value::array();
    meta["schemaVersion"] = 1;
    meta["version"] = v;

    Value o = Value::object();
    o["changelog_md"] = fmt::format("- Fixes and improvements in {}", v);
    // The channel follows the first marker found in the version text: "1.2.0-beta.1" is beta,
    // "2.0-alpha" is alpha, and anything else is release.
    o["channel"] = v.find("-beta") != std::string::npos    ? "beta"
                   : v.find("-alpha") != std::string::npos ? "alpha"
                                                           : "release";
    // Index 0 is dated 3 days before now, and each later index 21 days further back, so index 2
    // sits 45 days back.
    o["created_at"] = fsutil::format_rfc3339(days_before(now, 3 * day + index * 21 * day));
    o["game_version"] = published_game_version();
    o["metadata"] = std::move(meta);
    // Hash and size describe the bytes just built, which package_at rebuilds identically for the
    // url below.
    o["sha256"] = crypto::sha256_hex(*package);
    o["size"] = package->size();
    o["url"] = fmt::format("{}{}/{}", package_url_prefix, slug, v);
    o["version"] = v;
    return o;
}

Result<std::string> build_mod_package(std::string_view slug, std::string_view version, const Value& depends) {
    Value manifest = Value::object();
    manifest["depends"] = depends;
    manifest["entrypoints"] = json::parse(R"({"client":["init"]})").value();
    manifest["environment"] = "client";
    manifest["id"] = slug;
    manifest["name"] = slug;
    manifest["runtime"] = "lua";
    manifest["schemaVersion"] = 1;
    manifest["version"] = version;
    // The writer replaces bad UTF-8 rather than failing, so serialising cannot fail here.
    std::string manifest_text = json::write_pretty(json::sorted(manifest));
    std::string main_lua = fmt::format("-- mock mod {} {}\nfunction init() end\n", slug, version);
    // The checksum list uses the "hash  name" two-space layout of sha256sum output and covers the
    // two files added before it.
    std::string list = fmt::format("{}  main.lua\n{}  qelm.mod.json\n", crypto::sha256_hex(main_lua),
                                   crypto::sha256_hex(manifest_text));

    zip::Writer w({.deflate_level = 6, .unix_mode = 0644});
    w.add("qelm.mod.json", std::move(manifest_text));
    w.add("main.lua", std::move(main_lua));
    w.add("META-INF/qelm.sha256", std::move(list));
    auto bytes = w.finish();
    // A zip writer failure is the only error path, and it surfaces as an AppError.
    if (!bytes) return fail(AppError::from_zip(bytes.error()));
    return std::move(*bytes);
}

MockOutcome get_mods(MockState& state, const RouteRequest& req) {
    return MockReply::Json(200, list_mods(req.query, state.now()));
}

MockOutcome get_mod(MockState& state, const RouteRequest& req) {
    // The requested slug is passed through, so round slugs answer 200 with the base mod's data.
    const Value* mod = find_mod(req.params.at(0));
    if (!mod) return std::unexpected(error(404, "not_found"));
    return MockReply::Json(200, mod_detail(req.params.at(0), *mod, state.now()));
}

MockOutcome get_mod_versions(MockState& state, const RouteRequest& req) {
    const Value* mod = find_mod(req.params.at(0));
    if (!mod) return std::unexpected(error(404, "not_found"));
    return MockReply::Json(200, mod_versions(*mod, state.now()));
}

Result<std::string> package_at(std::string_view url) {
    constexpr std::chrono::milliseconds download_delay{350};
    // The prefix is cut by length alone. The version is everything after the first slash, so
    // "a/b/c" reads as slug "a" and version "b/c".
    std::string_view rest = url.substr(package_url_prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(AppError::invalid("bad mock url"));
    std::string_view slug = rest.substr(0, slash), version = rest.substr(slash + 1);
    const Value* mod = find_mod(slug);
    // An unknown slug fails before the delay, so only real downloads wait the simulated 350 ms.
    if (!mod) return fail(AppError::not_found(std::string(slug)));
    std::this_thread::sleep_for(download_delay);
    // The package is rebuilt under the fixture's own slug and depends. "zoom-2/1.0" therefore
    // yields the same bytes as "zoom/1.0", which are the bytes the version listing hashed.
    std::string id(slug);
    Value depends = nullptr;
    if (mod->is_object()) {
        if (const Value* s = json::find(*mod, "slug"); s && s->is_string()) id = s->get<std::string>();
        if (const Value* d = json::find(*mod, "depends")) depends = *d;
    }
    return build_mod_package(id, version, depends);
}

}  // namespace qelm::api::mock
