#pragma once
// What the rest of the launcher asks of the Minecraft accounts: a valid game token, adding
// an account (browser sign-in, or the next fixture account in mock mode), and linking an
// account to the service account.
#include <chrono>
#include <string>
#include <string_view>

#include "api/types/account.hpp"
#include "core/error.hpp"
#include "fsutil/fsutil.hpp"
#include "microsoft/accounts.hpp"
#include "microsoft/oauth.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::microsoft {

// A cached token is used while it has more than this left.
inline constexpr std::uint64_t renewal_margin = 600;

// The game token of an account: cached, silently refreshed, or `reauth_required` with the
// account flagged when its grant is gone. Mock mode answers a made-up token. `clock` gives
// the current Unix time (tests move it).
Result<std::string> valid_game_token(AppState& st, std::string_view uuid,
                                     std::uint64_t (*clock)() = &fsutil::now_unix);

struct MockDelays {
    std::chrono::milliseconds browser{900};
    std::chrono::milliseconds xbox{500};
};
Result<McAccount> add_mock_account(AppState& st, const MockDelays& delays = {});

// The whole `mc_add_account`: the sign-in of the current mode, then the selection of the
// new account when none is selected yet.
Result<McAccount> add_account(AppState& st, const oauth::SignInOptions& options = {},
                              const MockDelays& delays = {});

Result<api::types::Me> link_account(AppState& st, std::string_view uuid);

}  // namespace qelm::microsoft
