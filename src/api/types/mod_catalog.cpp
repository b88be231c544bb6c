/*
 * Converts the mod catalogue's wire records to and from JSON and builds the search query string.
 * Before json::fields validates a record, json::with_aliases renames the alternative member names
 * to the ones that are checked. Summaries and detail pages share one field list, so both read
 * "latest_version" as a whole value and reduce it afterwards. Pages and queries are each described
 * once with json::describe and read through that description.
 */
#include "api/types/mod_catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mods/index.hpp"
#include "platform/text.hpp"
#include "platform/url_encoding.hpp"

namespace qelm::mods {
namespace {

using json::Value;

// A text, or an object's "version" text; anything else is none.
std::optional<std::string> reduce_latest(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    // {"version": "1.2.0"} gives "1.2.0"; an object without a text "version", a number or null
    // gives none.
    if (v.is_object())
        if (const Value* version = json::find(v, "version"); version && version->is_string())
            return version->get<std::string>();
    return std::nullopt;
}

// The summary's fields; `latest` receives "latest_version" as a whole value.
std::vector<json::Field> summary_fields(ModSummary& s, Value& latest) {
    using json::def, json::null_as_default, json::opt, json::req;
    return {req("slug", s.slug),
            req("name", s.name),
            null_as_default("summary", s.summary),
            null_as_default("author", s.author),
            opt("icon_url", s.icon_url),
            def("downloads", s.downloads),
            opt("updated_at", s.updated_at),
            json::null_as_default_list("categories", s.categories),
            def("latest_version", latest)};
}

// latest_version is written back as plain text, so an object form that was read in comes out as
// text.
void write_summary(const ModSummary& s, Value& o) {
    o["slug"] = s.slug;
    o["name"] = s.name;
    o["summary"] = s.summary;
    o["author"] = s.author;
    o["icon_url"] = json::optional_value(s.icon_url);
    o["downloads"] = s.downloads;
    o["updated_at"] = json::optional_value(s.updated_at);
    o["categories"] = s.categories;
    o["latest_version"] = json::optional_value(s.latest_version);
}

}  // namespace

json::Decoded<ModVersionWire> ModVersionWire::from_json(const Value& v) {
    ModVersionWire w;
    std::optional<std::string> file_name;
    std::optional<json::OneOrMany> game_versions;
    using json::null_as_default, json::opt, json::req;
    // Each pair maps an older name onto the name that is read; "created_at", for example, is read
    // as "published_at".
    TRY(json::fields(json::with_aliases(v, {{"created_at", "published_at"},
                                            {"changelog_md", "changelog"},
                                            {"url", "file_url"},
                                            {"game_version", "game_versions"}}),
                     {"ModVersionWire"},
                     {req("version", w.version), null_as_default("channel", w.channel),
                      opt("published_at", w.published_at), null_as_default("changelog", w.changelog),
                      req("file_url", w.file_url), opt("file_name", file_name), req("sha256", w.sha256),
                      req("size", w.size), req("metadata", w.metadata), opt("game_versions", game_versions)}));
    // The items of OneOrMany become the list; when the member is absent the list stays as built.
    if (game_versions) w.game_versions = std::move(game_versions->items);
    // This runs after decoding because the default name is built from metadata.id and the version;
    // an empty file_name counts as missing.
    w.file_name = file_name && !file_name->empty() ? std::move(*file_name) : default_file_name(w);
    return w;
}

Value ModVersionWire::to_json() const {
    Value o = Value::object();
    o["version"] = version;
    o["channel"] = channel;
    o["published_at"] = json::optional_value(published_at);
    o["changelog"] = changelog;
    o["file_url"] = file_url;
    o["file_name"] = file_name;
    o["sha256"] = sha256;
    o["size"] = size;
    o["metadata"] = metadata.to_json();
    o["game_versions"] = game_versions;
    return o;
}

json::Decoded<ModSummary> ModSummary::from_json(const Value& v) {
    ModSummary s;
    Value latest;
    // "tags" is accepted in place of "categories".
    TRY(json::fields(json::with_aliases(v, {{"tags", "categories"}}), {"ModSummary"}, summary_fields(s, latest)));
    // Only a text or an object's text "version" survives; anything else leaves latest_version
    // empty.
    s.latest_version = reduce_latest(latest);
    return s;
}

Value ModSummary::to_json() const {
    Value o = Value::object();
    write_summary(*this, o);
    return o;
}

json::Decoded<ModDetail> ModDetail::from_json(const Value& v) {
    ModDetail d;
    Value latest;
    // The summary's members and the detail's own sit at the same level of one object, and to_json
    // mirrors this by writing both into that object.
    auto fs = summary_fields(d.summary, latest);
    fs.push_back(json::null_as_default("description_markdown", d.description_markdown));
    fs.push_back(json::opt("license", d.license));
    fs.push_back(json::opt("source_url", d.source_url));
    fs.push_back(json::opt("issues_url", d.issues_url));
    fs.push_back(json::null_as_default_list("gallery", d.gallery));
    // "description_md" is accepted for "description_markdown", in addition to the "tags" alias.
    TRY(json::fields(json::with_aliases(v, {{"tags", "categories"}, {"description_md", "description_markdown"}}),
                     {"ModDetail"}, fs));
    d.summary.latest_version = reduce_latest(latest);
    return d;
}

Value ModDetail::to_json() const {
    Value o = Value::object();
    write_summary(summary, o);
    o["description_markdown"] = description_markdown;
    o["license"] = json::optional_value(license);
    o["source_url"] = json::optional_value(source_url);
    o["issues_url"] = json::optional_value(issues_url);
    o["gallery"] = gallery;
    return o;
}

// One description serves both reading and writing, so the member names cannot drift apart.
constexpr auto mod_page =
    json::describe<ModPage>({"Page"}, json::req("items", &ModPage::items), json::req("page", &ModPage::page),
                            json::req("per_page", &ModPage::per_page), json::req("total", &ModPage::total));

// A ModQuery is only read here, never written.
constexpr auto mod_query =
    json::describe<ModQuery>({"ModQuery"}, json::def("q", &ModQuery::q), json::opt("category", &ModQuery::category),
                             json::opt("sort", &ModQuery::sort), json::def("page", &ModQuery::page),
                             json::def("per_page", &ModQuery::per_page));

json::Decoded<ModPage> ModPage::from_json(const Value& v) { return mod_page.read(v); }
Value ModPage::to_json() const { return mod_page.write(*this); }

json::Decoded<ModQuery> ModQuery::from_json(const Value& v) { return mod_query.read(v); }

std::string search_query_string(const ModQuery& query) {
    url::FormPairs pairs;
    // Surrounding blanks are trimmed, and a blank query is left out.
    if (auto q = text::trim(query.q); !q.empty()) pairs.emplace_back("q", std::string(q));
    // The category is sent under the name "tag".
    if (query.category && !query.category->empty()) pairs.emplace_back("tag", *query.category);
    if (query.sort) {
        const std::string& s = *query.sort;
        // Any other sort value is dropped: "newest" becomes "created", and an unlisted value such
        // as "popular" sends no sort.
        if (s == "name" || s == "created" || s == "updated") pairs.emplace_back("sort", s);
        else if (s == "newest") pairs.emplace_back("sort", "created");
    }
    // Page 0 becomes 1.
    pairs.emplace_back("page", std::to_string(std::max<std::uint32_t>(query.page, 1)));
    // A per_page of 0 becomes 1 and 200 becomes 50, while 20 stays 20.
    pairs.emplace_back("per_page", std::to_string(std::clamp<std::uint32_t>(query.per_page, 1, 50)));
    return url::form_encode(pairs);
}

std::string default_file_name(const ModVersionWire& version) {
    const std::string& id = version.metadata.id;
    // Id "foo" with version "1.0" gives "foo-1.0.qelmm", and an empty id gives "mod-1.0.qelmm";
    // the result then goes through sanitize_name_part.
    return sanitize_name_part(fmt::format("{}-{}.qelmm", id.empty() ? "mod" : id, version.version));
}

}  // namespace qelm::mods
