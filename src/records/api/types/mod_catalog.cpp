/*
 * Defines the JSON codecs of the catalogue records and builds the search query string.
 * `ModVersionWire` reads through `read_version`, which fills a missing file name with
 * `default_file_name`, and writes through the plain writer. `ModDetail` reuses `summary_members`,
 * so the summary's keys come first. `LatestVersion` adapts "latest_version" into an optional text,
 * and `search_query_string` turns a `ModQuery` into form pairs.
 */
#include "records/api/types/mod_catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/url_encoding.hpp"

namespace qelm::mods {
namespace {

using json::Value;

// A text, or an object's "version" text; anything else is none.
std::optional<std::string> reduce_latest(const Value& v) {
    // "1.2" and {"version": "1.2"} both give "1.2"; {"version": 3}, null, or a number give none.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object())
        if (const Value* version = json::find(v, "version"); version && version->is_string())
            return version->get<std::string>();
    return std::nullopt;
}

// "latest_version": a text, or an object's "version" text; anything else is none.
struct LatestVersion {
    std::optional<std::string> text;
    static const json::Reader<LatestVersion> codec;
    // The rvalue conversion moves the reduced text into the optional text that
    // `read_as<LatestVersion>` fills.
    operator std::optional<std::string>() && { return std::move(text); }
};

// This reader never fails, so a "latest_version" of any other shape becomes none instead of
// refusing the whole summary.
json::Decoded<LatestVersion> read_latest(const Value& v) { return LatestVersion{reduce_latest(v)}; }
constinit const json::Reader<LatestVersion> LatestVersion::codec{read_latest};

using json::def;
using json::opt;
using json::req;

constexpr auto mod_version_wire = json::describe<ModVersionWire>(
    {"ModVersionWire"}, req("version", &ModVersionWire::version), opt("channel", &ModVersionWire::channel),
    opt("published_at", &ModVersionWire::published_at).alias("created_at"),
    opt("changelog", &ModVersionWire::changelog).alias("changelog_md"),
    req("file_url", &ModVersionWire::file_url).alias("url"), opt("file_name", &ModVersionWire::file_name),
    req("sha256", &ModVersionWire::sha256), req("size", &ModVersionWire::size),
    req("metadata", &ModVersionWire::metadata),
    opt("game_versions", &ModVersionWire::game_versions).alias("game_version").read_as<json::OneOrMany>());

json::Decoded<ModVersionWire> read_version(const Value& v) {
    auto w = TRY(mod_version_wire.read(v));
    // Both a missing and an empty "file_name" are replaced: metadata id "cool mod" with version
    // "1.0" gives "cool_mod-1.0.qelmm".
    if (w.file_name.empty()) w.file_name = default_file_name(w);
    return w;
}

}  // namespace

// Reading goes through `read_version`, but writing uses the description's plain writer, so the
// written "file_name" is the filled one.
constinit const json::Codec<ModVersionWire> ModVersionWire::codec{read_version, json::writer<mod_version_wire>.write};

// Kept as a separate member list so that `ModSummary` and `ModDetail` are described from the same
// keys.
constexpr auto summary_members =
    json::members(req("slug", &ModSummary::slug), req("name", &ModSummary::name), opt("summary", &ModSummary::summary),
                  opt("author", &ModSummary::author), opt("icon_url", &ModSummary::icon_url),
                  def("downloads", &ModSummary::downloads), opt("updated_at", &ModSummary::updated_at),
                  opt("categories", &ModSummary::categories).alias("tags"),
                  def("latest_version", &ModSummary::latest_version).read_as<LatestVersion>());

constexpr auto mod_summary = json::describe<ModSummary>({"ModSummary"}, summary_members);
constinit const json::Codec<ModSummary> ModSummary::codec = json::codec<mod_summary>;

// The detail's keys follow the summary's, and it reads the same aliases "tags" and
// "latest_version".
constexpr auto mod_detail =
    json::describe<ModDetail>({"ModDetail"}, summary_members,
                              opt("description_markdown", &ModDetail::description_markdown).alias("description_md"),
                              opt("license", &ModDetail::license), opt("source_url", &ModDetail::source_url),
                              opt("issues_url", &ModDetail::issues_url), opt("gallery", &ModDetail::gallery));
constinit const json::Codec<ModDetail> ModDetail::codec = json::codec<mod_detail>;

constexpr auto mod_page = json::describe<ModPage>({"Page"}, req("items", &ModPage::items), req("page", &ModPage::page),
                                                  req("per_page", &ModPage::per_page), req("total", &ModPage::total));
constinit const json::Codec<ModPage> ModPage::codec = json::codec<mod_page>;

constexpr auto mod_query = json::describe<ModQuery>({"ModQuery"}, def("q", &ModQuery::q),
                                                    opt("category", &ModQuery::category), opt("sort", &ModQuery::sort),
                                                    def("page", &ModQuery::page), def("per_page", &ModQuery::per_page));
constinit const json::Reader<ModQuery> ModQuery::codec = json::reader<mod_query>;

std::string search_query_string(const ModQuery& query) {
    url::FormPairs pairs;
    // The search text is sent trimmed, and not at all when only spaces remain; a non-empty
    // category goes out as "tag".
    if (auto q = text::trim(query.q); !q.empty()) pairs.emplace_back("q", std::string(q));
    if (query.category && !query.category->empty()) pairs.emplace_back("tag", *query.category);
    if (query.sort) {
        const std::string& s = *query.sort;
        // Only "name", "created" and "updated" pass as they are; "newest" is sent as "created",
        // and any other sort is dropped.
        if (s == "name" || s == "created" || s == "updated") pairs.emplace_back("sort", s);
        else if (s == "newest") pairs.emplace_back("sort", "created");
    }
    // A page of 0 becomes 1 and per_page is clamped to 1..50: {q "  maps ", sort "newest", page 0,
    // per_page 200} gives q=maps, sort=created, page=1, per_page=50.
    pairs.emplace_back("page", std::to_string(std::max<std::uint32_t>(query.page, 1)));
    pairs.emplace_back("per_page", std::to_string(std::clamp<std::uint32_t>(query.per_page, 1, 50)));
    return url::form_encode(pairs);
}

std::string default_file_name(const ModVersionWire& version) {
    const std::string& id = version.metadata.id;
    // The whole name is sanitised, version included: an empty id with version "1 beta" gives
    // "mod-1_beta.qelmm".
    return sanitize_name_part(fmt::format("{}-{}.qelmm", id.empty() ? "mod" : id, version.version));
}

}  // namespace qelm::mods
