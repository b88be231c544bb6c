#pragma once
// Light declaration of the JSON value type, for headers that only pass values around.
#include <nlohmann/json_fwd.hpp>

namespace qelm::json {
// Objects keep their members in document order. The strict reader also keeps a key
// that was given twice, so that record readers can refuse it while maps take the last.
using Value = nlohmann::ordered_json;

// A record's `codec`: how it is read, written, or both (platform/json.hpp).
template <class T>
struct Reader;
template <class T>
struct Writer;
template <class T>
struct Codec;
}  // namespace qelm::json
