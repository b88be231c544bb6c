#include "support/profile_fixtures.hpp"

#include <stdexcept>

#include "platform/json.hpp"
#include "records/mods/package.hpp"

namespace qelm::test {

StoreFixture::StoreFixture() {
    store.paths = DataPaths::build(home.path() / "app", home.path() / "data", home.path() / "data-home");
    store.mock_flag = mock;
}

std::string mod_metadata(std::string_view id, std::string_view version, std::optional<std::string_view> name) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["version"] = version;
    if (name) v["name"] = *name;
    return json::write(v);
}

std::string mod_package(std::string_view id, std::string_view version, std::optional<std::string_view> name) {
    auto bytes = mods::pack_package({{"qelm.mod.json", mod_metadata(id, version, name)},
                                     {"main.lua", "print('hello')\n"}});
    if (!bytes) throw std::runtime_error(bytes.error().debug());
    return *bytes;
}

}  // namespace qelm::test
