#pragma once
// The service-account commands around signing in: sign-in, session restore and sign-out,
// registration, e-mail verification and password reset, two-factor authentication and the
// list of sign-in sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/api/types/accepted.hpp"
#include "records/api/types/account.hpp"
#include "records/api/types/tokens.hpp"
#include "systems/api/client.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::auth {

// The sign-in answer: the account beside the token members.
struct LoginResp {
    api::types::Me user;
    api::TokenResp tokens;

    static const json::Reader<LoginResp> codec;
};

// What session restore tells the page: signed in (user), signed out, or offline.
struct RestoreAnswer {
    std::optional<api::types::Me> user;
    bool offline = false;

    static const json::Writer<RestoreAnswer> codec;
};

struct RegisterRequest {
    std::string email;
    std::string password;
    std::string display_name;
    std::int32_t birth_year = 0;
    std::string country;
    bool accept_terms = false;

    static const json::Reader<RegisterRequest> codec;
};

struct TwoFactorSetup {
    std::string secret;
    std::string otpauth_url;
    std::optional<std::string> qr_svg;

    static const json::Codec<TwoFactorSetup> codec;
};

struct TwoFactorEnabled {
    std::vector<std::string> recovery_codes;

    static const json::Codec<TwoFactorEnabled> codec;
};

struct SessionInfo {
    std::string id;
    std::string kind;
    std::optional<std::string> created_at;
    std::optional<std::string> last_used_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> user_agent;  // also read from "ua_coarse"
    bool current = false;

    static const json::Codec<SessionInfo> codec;
};

// One POST to a public endpoint, without a bearer token, read as `Accepted`.
Result<api::Accepted> post_public(api::ApiClient& client, std::string path, json::Value body);


Result<json::Value> auth_login(AppState& st, std::string email, std::string password,
                               std::optional<std::string> two_factor_code, std::optional<bool> restore);
Result<RestoreAnswer> auth_restore(AppState& st);
Status auth_logout(AppState& st);

Result<api::Accepted> auth_register(AppState& st, RegisterRequest request);
Status auth_verify_email(AppState& st, std::string token);
Status auth_resend_verification(AppState& st, std::string email);
Status auth_password_forgot(AppState& st, std::string email);
Status auth_password_reset(AppState& st, std::string token, std::string password);

Result<TwoFactorSetup> auth_2fa_enable(AppState& st, std::string password);
Result<TwoFactorEnabled> auth_2fa_verify(AppState& st, std::string code);
Status auth_2fa_disable(AppState& st, std::string password, std::string code);

Result<std::vector<SessionInfo>> auth_sessions(AppState& st);
Status auth_session_revoke(AppState& st, std::string id);

}  // namespace qelm::commands::auth
