#pragma once
// The journal by which a plan's packages go into a mods folder as one step (see
// `put_in_place` in index.hpp).
#include <filesystem>

#include "platform/error.hpp"

namespace qelm::mods {

// Finishes the plan whose journal lies in the folder when its index was written, and undoes
// it otherwise; without a journal nothing happens. Runs under the folder's lock only.
Status settle_plan(const std::filesystem::path& dir);

}  // namespace qelm::mods
