#pragma once
// The journal by which a plan's packages go into a mods folder as one step (see
// `put_in_place` in index.hpp).
#include <filesystem>

#include "platform/error.hpp"

namespace qelm::mods {

// Finishes the plan whose journal lies in the folder when the index on disk is exactly the one
// the plan writes, and undoes it otherwise, leaving the index as it is; without a journal
// nothing happens. Runs under the folder's lock only.
Status settle_plan(const std::filesystem::path& dir);

}  // namespace qelm::mods
