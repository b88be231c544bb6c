#pragma once
// What the rest of the launcher asks of the Minecraft accounts: a valid game token, adding
// an account, and linking an account to the service account. Each goes to the identity
// source of the outside systems: Microsoft and Xbox, or the development-mode stand-in.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/api/types/account.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/microsoft/accounts.hpp"
#include "systems/microsoft/oauth.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::microsoft {

// A cached token is used while it has more than this left.
inline constexpr std::uint64_t renewal_margin = 600;

// The pauses of the development-mode sign-in; tests shorten them.
struct MockDelays {
    std::chrono::milliseconds browser{900};
    std::chrono::milliseconds xbox{500};
};

// Where the accounts' identities and game tokens come from.
class IdentitySource {
public:
    virtual ~IdentitySource() = default;
    // The game token of an account; `clock` gives the current Unix time.
    virtual Result<std::string> valid_game_token(AppState& st, std::string_view uuid,
                                                 std::uint64_t (*clock)()) const = 0;
    // A new account, signed in and stored; its selection is the caller's.
    virtual Result<McAccount> sign_in(AppState& st, const oauth::SignInOptions& options,
                                      const MockDelays& delays) const = 0;
    // Shows the server of a link start that the player owns the account.
    virtual Status join_server(AppState& st, std::string_view uuid, const std::string& server_id) const = 0;
    // Drops what the source keeps of an account that is being removed.
    virtual Status forget(std::string_view uuid) const = 0;
};

// Microsoft's sign-in and the Xbox services.
const IdentitySource& microsoft_identity();

// "ms://status" with one step of a sign-in.
void emit_sign_in_status(AppState& st, std::string_view step);

// The game token of an account: cached, silently refreshed, or `reauth_required` with the
// account flagged when its grant is gone; the development mode makes one up. `clock`
// gives the current Unix time (tests move it).
Result<std::string> valid_game_token(AppState& st, std::string_view uuid, std::uint64_t (*clock)() = &fsutil::now_unix);

// The whole `mc_add_account`: the sign-in of the current mode, then the selection of the
// new account when none is selected yet.
Result<McAccount> add_account(AppState& st, const oauth::SignInOptions& options = {}, const MockDelays& delays = {});

Result<api::types::Me> link_account(AppState& st, std::string_view uuid);

}  // namespace qelm::microsoft
