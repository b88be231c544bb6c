#pragma once
// Light declaration of the JSON value type, for headers that only pass values around.
#include <nlohmann/json_fwd.hpp>

namespace qelm::json {
// Objects keep their members in document order. The strict reader also keeps a key
// that was given twice, so that record readers can refuse it while maps take the last.
using Value = nlohmann::ordered_json;
}  // namespace qelm::json
