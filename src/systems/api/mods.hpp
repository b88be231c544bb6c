#pragma once
// The public catalogue routes of the service: no bearer token and never a refresh, so they
// work signed out and a 401 stays an `api` answer.
#include <string_view>
#include <vector>

#include "records/api/types/mod_catalog.hpp"
#include "systems/api/client.hpp"

namespace qelm::api {

// GET "/mods?{}" with the search's query string.
Result<mods::ModPage> search_mods(ApiClient& client, const mods::ModQuery& query);
// GET "/mods/{}" with the slug as one path segment.
Result<mods::ModDetail> get_mod(ApiClient& client, std::string_view slug);
// GET "/mods/{}/versions": the versions in the service's order; an unknown slug is `api` 404.
Result<std::vector<mods::ModVersionWire>> get_mod_versions(ApiClient& client, std::string_view slug);

}  // namespace qelm::api
