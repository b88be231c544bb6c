#pragma once
// The records a mod package and the catalogue share: the package's metadata document and
// the rule that makes a name part safe in a package file name.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qelm::mods {

struct ModMetadata {
    std::string id;
    std::string version;  // as written, untrimmed
    std::optional<std::string> name;
    std::map<std::string, json::Value> depends;
    std::map<std::string, json::Value> breaks;
    std::vector<std::string> provides;

    // Written with the keys id, version, name (null when absent), depends, breaks, provides.
    static const json::Codec<ModMetadata> codec;
};

// "/", "\" and spaces become "_".
std::string sanitize_name_part(std::string_view s);

}  // namespace qelm::mods
