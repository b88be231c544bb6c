#include "records/api/types/mod_metadata.hpp"

namespace qelm::mods {
namespace {

constexpr auto mod_metadata =
    json::describe<ModMetadata>({"ModMetadata"}, json::req("id", &ModMetadata::id),
                                json::req("version", &ModMetadata::version), json::opt("name", &ModMetadata::name),
                                json::opt("depends", &ModMetadata::depends), json::opt("breaks", &ModMetadata::breaks),
                                json::opt("provides", &ModMetadata::provides));

}  // namespace

json::Decoded<ModMetadata> ModMetadata::from_json(const json::Value& v) { return mod_metadata.read(v); }
json::Value ModMetadata::to_json() const { return mod_metadata.write(*this); }

std::string sanitize_name_part(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ' ') c = '_';
    return out;
}

}  // namespace qelm::mods
