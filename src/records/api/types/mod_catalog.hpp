#pragma once
// The service's mod catalogue as the launcher reads it: one page of entries, one entry in
// full, and the published versions of a mod.
//
// Answers are read strictly (unknown keys skipped; a key given twice, or with its alias,
// refused) and written back under the main keys only, in declared order, absent values as
// null, so the page always sees the same shape whatever the service sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "records/api/types/mod_metadata.hpp"

namespace qelm::mods {

// One published version of a mod.
struct ModVersionWire {
    std::string version;
    std::string channel;  // "release", "beta", "alpha", ...; may be empty
    std::optional<std::string> published_at;  // also read as "created_at"
    std::string changelog;  // also read as "changelog_md"
    std::string file_url;  // also read as "url"
    std::string file_name;  // filled by default_file_name when not given
    std::string sha256;
    std::uint64_t size = 0;
    ModMetadata metadata;  // the package's metadata as published (no id or version check)
    std::vector<std::string> game_versions;  // also read as "game_version"; empty: every one

    static const json::Codec<ModVersionWire> codec;
};

// One catalogue entry as a search lists it.
struct ModSummary {
    std::string slug;
    std::string name;
    std::string summary;
    std::string author;
    std::optional<std::string> icon_url;
    std::uint64_t downloads = 0;
    std::optional<std::string> updated_at;
    std::vector<std::string> categories;  // also read as "tags"
    std::optional<std::string> latest_version;  // a text, or an object's "version" text

    static const json::Codec<ModSummary> codec;
};

// One catalogue entry in full: the summary's keys at the top level, and these.
struct ModDetail : ModSummary {
    std::string description_markdown;  // also read as "description_md"
    std::optional<std::string> license;
    std::optional<std::string> source_url;
    std::optional<std::string> issues_url;
    std::vector<std::string> gallery;

    static const json::Codec<ModDetail> codec;
};

// One page of a search, as the service answered it.
struct ModPage {
    std::vector<ModSummary> items;
    std::uint32_t page = 0;
    std::uint32_t per_page = 0;
    std::uint64_t total = 0;

    static const json::Codec<ModPage> codec;
};

// The page's search: every key may be left out.
struct ModQuery {
    std::string q;
    std::optional<std::string> category;
    std::optional<std::string> sort;
    std::uint32_t page = 0;
    std::uint32_t per_page = 0;

    static const json::Reader<ModQuery> codec;
};

// The query string of a search (form-encoded pairs q, tag, sort, page, per_page).
std::string search_query_string(const ModQuery& query);

// "{id}-{version}.qelmm" made safe by sanitize_name_part; "mod" stands for an empty id.
// The record's own version is used, not the metadata's.
std::string default_file_name(const ModVersionWire& version);

}  // namespace qelm::mods
