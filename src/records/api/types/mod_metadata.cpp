/*
 * Describes the codec of a package's metadata, where "id" and "version" are required and the other
 * four keys optional, and the rule that makes a name part usable in a package file name.
 */
#include "records/api/types/mod_metadata.hpp"

namespace qelm::mods {

constexpr auto mod_metadata =
    json::describe<ModMetadata>({"ModMetadata"}, json::req("id", &ModMetadata::id),
                                json::req("version", &ModMetadata::version), json::opt("name", &ModMetadata::name),
                                json::opt("depends", &ModMetadata::depends), json::opt("breaks", &ModMetadata::breaks),
                                json::opt("provides", &ModMetadata::provides));
constinit const json::Codec<ModMetadata> ModMetadata::codec = json::codec<mod_metadata>;

std::string sanitize_name_part(std::string_view s) {
    std::string out(s);
    // Each character is replaced one for one, so the length never changes: "a b/c" becomes
    // "a_b_c".
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ' ') c = '_';
    return out;
}

}  // namespace qelm::mods
