#pragma once
// Catalogue mods published on local services, for tests that install them through a
// launcher process.
#include <string>

#include "platform/json.hpp"
#include "support/fake_service.hpp"

namespace qelm::test {

// Publishes version 1.0 of `slug` (a real package, id = slug, needing `depends`) in the
// catalogue of `catalogue`, its package served by `files` unless `served` is false; `files`
// speaks HTTPS, as every mod download must. The members of `more` join the catalogue's metadata
// of it ("breaks", say). Answers the package's bytes.
std::string publish_mod(FakeService& catalogue, FakeService& files, const std::string& slug, json::Value depends,
                        bool served = true, const json::Value& more = json::Value::object());

}  // namespace qelm::test
