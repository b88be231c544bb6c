/*
 * Sets up a profile store on folders under a temporary home, and builds mod metadata and packages
 * through the mods library. let_settle polls a package file until mods::settled accepts its stat.
 * file_of puts bytes into an in-memory file.
 */
#include "support/profile_fixtures.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/json.hpp"
#include "records/mods/index.hpp"
#include "records/mods/package.hpp"

namespace qelm::test {

StoreFixture::StoreFixture() {
    // All three folders lie under the temporary home, so they go away with it. The store shares
    // the fixture's mock flag.
    store.paths = DataPaths::build(home.path() / "app", home.path() / "data", home.path() / "data-home");
    store.mock_flag = mock;
}

std::string mod_metadata(std::string_view id, std::string_view version, std::optional<std::string_view> name) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["version"] = version;
    // The name key is written only when a name is given.
    if (name) v["name"] = *name;
    return json::write(v);
}

std::string mod_package(std::string_view id, std::string_view version, std::optional<std::string_view> name) {
    auto bytes =
        mods::pack_package({{"qelm.mod.json", mod_metadata(id, version, name)}, {"main.lua", "print('hello')\n"}});
    // A packing failure throws with its debug text, so the test stops there.
    if (!bytes) throw std::runtime_error(bytes.error().debug());
    return *bytes;
}

void let_settle(const std::filesystem::path& file) {
    // Up to 1000 polls, 1 ms of sleep apart: at least a second before giving up. A missing file
    // throws at once.
    for (int i = 0; i < 1000; ++i) {
        auto stat = mods::stat_of(file);
        if (!stat) throw std::runtime_error("no package file at " + file.string());
        if (mods::settled(*stat)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the clock did not move past " + file.string());
}

json::Value stat_as_read(const std::filesystem::path& file) {
    let_settle(file);
    // The stat is read again after settling, so the record matches the settled file.
    return json::to_value(*mods::stat_of(file));
}

files::UniqueFd file_of(std::string_view bytes) {
    // MFD_CLOEXEC keeps the file out of started processes. The rewind below lets a reader start at
    // byte 0.
    files::UniqueFd fd{::memfd_create("package", MFD_CLOEXEC)};
    if (fd.get() < 0 || !files::write_all(fd.get(), bytes, "package") || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("could not make a file in memory");
    return fd;
}

}  // namespace qelm::test
