#pragma once
// Installs one catalogue mod into a profile together with everything it needs, in phases
// that never overlap: resolve breadth first, check the plan against the mods that stay,
// download and verify every package into a part file of its own (never whole in memory), then
// put them in place with the index as one step, and announce the change. No package is put in
// place before every package of the plan has arrived and passed, and none stays without its
// record after a failure or a kill among the renames.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_fwd.hpp"
#include "platform/error.hpp"
#include "records/mods/index.hpp"

namespace qelm::mods {

// The records written by one run, in the order they were written.
struct InstallOutcome {
    std::vector<InstalledMod> installed;
    static const json::Writer<InstallOutcome> codec;
};

// Whether an installed mod answers to a name: its id, or one of its `provides`.
bool provides_name(const InstalledMod& mod, std::string_view name);

// `exact` picks that version text only; with it, or in update mode, the requested mod is
// resolved against the catalogue even when an installed mod already answers to it.
Result<InstallOutcome> plan_and_install(AppHandle& handle, AppState& st, std::string_view profile_id,
                                        std::string_view slug, const std::optional<std::string>& exact,
                                        bool update_mode);

}  // namespace qelm::mods
