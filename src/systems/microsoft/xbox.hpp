#pragma once
// From Microsoft tokens to a Minecraft game token: Xbox Live user token, XSTS, login with
// Xbox at the game services, and the game profile; and the session server's join.
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "systems/microsoft/accounts.hpp"
#include "systems/microsoft/oauth.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::microsoft::xbox {

struct GameProfile {
    std::string uuid;
    std::string name;
    std::optional<std::string> skin_url;
};

// The refusal sentence of an XSTS error code.
std::string xsts_message(std::uint16_t status, std::uint64_t xerr);

Result<GameProfile> fetch_game_profile(const http::Client& client, const Endpoints& endpoints,
                                       std::string_view game_token);

// Proves to the session server that the account's token holder joined `server_id`.
Status join_session(const http::Client& client, const Endpoints& endpoints, std::string_view game_token,
                    std::string_view uuid, std::string_view server_id);

}  // namespace qelm::microsoft::xbox

namespace qelm::microsoft {

// Runs the chain, stores the secrets and the account, and answers the account.
Result<McAccount> complete_sign_in(AppState& st, const oauth::MsTokens& tokens);

}  // namespace qelm::microsoft
