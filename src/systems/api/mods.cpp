/*
 * Calls the public mod catalogue routes: search, one mod and its versions. Each is a GET through
 * request_public, and the slug goes through encode_path_segment before it is placed in the path.
 */
#include "systems/api/mods.hpp"

#include <fmt/format.h>

#include "systems/api/session.hpp"

namespace qelm::api {

Result<mods::ModPage> search_mods(ApiClient& client, const mods::ModQuery& query) {
    return request_public<mods::ModPage>(client, "GET", "/mods?" + mods::search_query_string(query));
}

Result<mods::ModDetail> get_mod(ApiClient& client, std::string_view slug) {
    return request_public<mods::ModDetail>(client, "GET", "/mods/" + encode_path_segment(slug));
}

Result<std::vector<mods::ModVersionWire>> get_mod_versions(ApiClient& client, std::string_view slug) {
    return request_public<std::vector<mods::ModVersionWire>>(
        client, "GET", fmt::format("/mods/{}/versions", encode_path_segment(slug)));
}

}  // namespace qelm::api
