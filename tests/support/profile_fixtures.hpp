#pragma once
// A profile store on a temporary app folder, and small mod packages for its mods folders.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "records/profiles/profile.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {

struct StoreFixture {
    TempDir home;
    std::shared_ptr<std::atomic<bool>> mock = std::make_shared<std::atomic<bool>>(false);
    profiles::ProfileStore store;

    StoreFixture();
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;
};

// "qelm.mod.json" for an id and version, with an optional display name.
std::string mod_metadata(std::string_view id, std::string_view version,
                         std::optional<std::string_view> name = std::nullopt);
// A valid package with an integrity list, holding its metadata and a "main.lua".
std::string mod_package(std::string_view id, std::string_view version,
                        std::optional<std::string_view> name = std::nullopt);
// The "stat" a mod index record keeps of the package file at `file` once the launcher has read
// it, so that the record stands for the file: what a record written by hand needs. The file is
// let settle first (see `mods::settled`: a few ms at most).
json::Value stat_as_read(const std::filesystem::path& file);
// Waits until the file at `file` has settled, as `stat_as_read` does.
void let_settle(const std::filesystem::path& file);

// An anonymous file in memory holding `bytes`, its offset at the start: how a test hands
// bytes to a reader that takes only files.
files::UniqueFd file_of(std::string_view bytes);

}  // namespace qelm::test
