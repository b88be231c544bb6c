/*
 * Carries out the account sign-in commands against the service: login, restoring a stored session
 * at start, logout, registration with its email and password flows, two-factor setup, and sign-in
 * session management. Login and restore put a session into the API client and only then start
 * presence. Logout stops presence first and clears the session whatever the service answers.
 * Public endpoints go through post_public and authenticated ones through the client's authed
 * helpers, and form input is trimmed and checked locally before any request is sent.
 */
#include "commands/auth.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/qr.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/account_input.hpp"
#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands::auth {
namespace {

// Builds a JSON object from key/value pairs; a repeated key keeps its last value.
json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Value v = json::Value::object();
    for (const auto& [key, value] : members) v[key] = value;
    return v;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// A byte-wise ASCII test, so any non-ASCII byte fails; an empty string passes, so callers check
// its length separately.
bool has_ascii_letters_only(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// The checks of the registration form, in the order the player hears about them.
Status check_registration(const RegisterRequest& r, std::int64_t year) {
    // Only the presence of "@" is checked here.
    if (r.email.find('@') == std::string::npos) return fail(AppError::invalid("Enter a valid email address"));
    // Counted in Unicode scalars, not bytes: ten accented letters pass even though they take more
    // than ten bytes.
    if (text::scalar_count(r.password) < 10)
        return fail(AppError::invalid("Use at least 10 characters for your password"));
    // year is the current year passed in, so a birth year in the future is refused.
    if (r.birth_year < 1900 || r.birth_year > year) return fail(AppError::invalid("Enter your year of birth"));
    std::string_view country = text::trim(r.country);
    // Trimmed first, so " se " passes as two letters; it is upper-cased only when the body is
    // built.
    if (country.size() != 2 || !has_ascii_letters_only(country)) return fail(AppError::invalid("Choose your country"));
    if (!r.accept_terms) return fail(AppError::invalid("You need to accept the terms of service"));
    // Years alone decide: a player turning 14 this year is accepted.
    if (year - r.birth_year < 14) return fail(AppError::invalid("You must be at least 13 to create a Qelm account"));
    return {};
}

// The reset form applies the same ten-scalar minimum as registration.
Status check_password_length(std::string_view password) {
    if (text::scalar_count(password) < 10)
        return fail(AppError::invalid("Use at least 10 characters for your password"));
    return {};
}

// POST to a public endpoint; the answer's status word is not needed.
Status post_public_only(AppState& st, std::string path, json::Value body) {
    // The Accepted answer is decoded and then dropped; a failure still propagates.
    TRY(post_public(*st.api, std::move(path), std::move(body)));
    return {};
}

// Read by hand so the token fields land in the nested tokens record: "user" is required, each
// token is optional, and a missing expires_in takes its default.
json::Decoded<LoginResp> read_login(const json::Value& v) {
    LoginResp r;
    api::TokenResp& t = r.tokens;
    TRY(json::fields(v, {"LoginResp"},
                     {json::req("user", r.user), json::opt("session_id", t.session_id),
                      json::opt("access_token", t.access_token), json::opt("refresh_token", t.refresh_token),
                      json::def("expires_in", t.expires_in), json::opt("csrf_token", t.csrf_token)}));
    return r;
}

}  // namespace

// ---- records -------------------------------------------------------------------------

constexpr auto restore_answer =
    json::describe<RestoreAnswer>({"RestoreAnswer"}, json::opt("user", &RestoreAnswer::user),
                                  json::def("offline", &RestoreAnswer::offline));

constexpr auto register_request =
    json::describe<RegisterRequest>({"RegisterRequest"}, json::req("email", &RegisterRequest::email),
                                    json::req("password", &RegisterRequest::password),
                                    json::req("display_name", &RegisterRequest::display_name),
                                    json::req("birth_year", &RegisterRequest::birth_year),
                                    json::req("country", &RegisterRequest::country),
                                    json::req("accept_terms", &RegisterRequest::accept_terms));

constexpr auto two_factor_setup =
    json::describe<TwoFactorSetup>({"TwoFactorSetup"}, json::req("secret", &TwoFactorSetup::secret),
                                   json::req("otpauth_url", &TwoFactorSetup::otpauth_url),
                                   json::opt("qr_svg", &TwoFactorSetup::qr_svg));

constexpr auto two_factor_enabled =
    json::describe<TwoFactorEnabled>({"TwoFactorEnabled"},
                                     json::def("recovery_codes", &TwoFactorEnabled::recovery_codes));

constexpr auto session_info =
    json::describe<SessionInfo>({"SessionInfo"}, json::req("id", &SessionInfo::id),
                                json::def("kind", &SessionInfo::kind),
                                json::opt("created_at", &SessionInfo::created_at),
                                json::opt("last_used_at", &SessionInfo::last_used_at),
                                json::opt("expires_at", &SessionInfo::expires_at),
                                json::opt("user_agent", &SessionInfo::user_agent).alias("ua_coarse"),
                                json::def("current", &SessionInfo::current));

// LoginResp is only read and RestoreAnswer is only written, so each gets just that half of a
// codec.
constinit const json::Reader<LoginResp> LoginResp::codec{read_login};
constinit const json::Writer<RestoreAnswer> RestoreAnswer::codec = json::writer<restore_answer>;
constinit const json::Reader<RegisterRequest> RegisterRequest::codec = json::reader<register_request>;
constinit const json::Codec<TwoFactorSetup> TwoFactorSetup::codec = json::codec<two_factor_setup>;
constinit const json::Codec<TwoFactorEnabled> TwoFactorEnabled::codec = json::codec<two_factor_enabled>;
constinit const json::Codec<SessionInfo> SessionInfo::codec = json::codec<session_info>;

// ---- shared steps --------------------------------------------------------------------

Result<api::Accepted> post_public(api::ApiClient& client, std::string path, json::Value body) {
    // A plain POST with a JSON body through send_request, without the authed helpers.
    api::ApiRequest request{"POST", std::move(path), {}, std::nullopt, api::RequestBody::Json(std::move(body))};
    auto answer = TRY(api::send_request(client, request));
    return api::decode_accepted(answer);
}

// ---- sign-in, restore and sign-out ---------------------------------------------------

Result<json::Value> auth_login(AppState& st, std::string email, std::string password,
                               std::optional<std::string> two_factor_code, std::optional<bool> restore) {
    // The email is trimmed, but the password is sent exactly as typed; either one empty is refused
    // before any request.
    std::string mail = trimmed(email);
    if (mail.empty() || password.empty()) return fail(AppError::invalid("Enter your email and password"));
    json::Value body = object_of(
        {{"client", "launcher"}, {"email", mail}, {"password", password}, {"restore", restore.value_or(false)}});
    // A code that is empty after clean_code is left out of the body instead of being sent empty.
    if (two_factor_code)
        if (std::string code = api::clean_code(*two_factor_code); !code.empty()) body["two_factor_code"] = code;

    api::ApiClient& client = *st.api;
    auto answer =
        TRY(api::send_request(client, {"POST", "/auth/login", {}, std::nullopt, api::RequestBody::Json(body)}));
    LoginResp login = TRY(api::decode_answer<LoginResp>(answer));
    // The tokens become a session stamped with the client's clock; presence starts only after
    // set_session has put it in place.
    api::StoredSession session = TRY(api::session_from_tokens(login.tokens, client.now()));
    TRY(api::set_session(client, std::move(session)));
    presence::start(st.handle, st);
    return json::to_value(login.user);
}

Result<RestoreAnswer> auth_restore(AppState& st) {
    api::ApiClient& client = *st.api;
    // Each mode keeps its own stored entry, so a restore in mock mode never reads the real
    // session.
    auto stored = TRY(api::read_secret(api::session_entry_name(client.mock_mode())));
    // No stored entry is a plain signed-out answer, not an error.
    if (!stored) return RestoreAnswer{};
    // A text that is not a session reads as signed out; the entry is left as it is.
    auto session = json::read_text<api::StoredSession>(*stored);
    if (!session) return RestoreAnswer{};
    // The session is put in memory only; /me then shows whether it still works.
    client.put_session(std::move(*session));

    auto me = api::request_me(client, "GET", "/me");
    if (me) {
        presence::start(st.handle, st);
        return RestoreAnswer{std::move(*me), false};
    }
    // A network failure keeps the player signed in offline with no user, an unauthorised answer
    // reads as signed out, and any other error reaches the page.
    switch (me.error().kind()) {
        case AppError::Kind::network: return RestoreAnswer{std::nullopt, true};
        case AppError::Kind::unauthorized: return RestoreAnswer{};
        default: return fail(std::move(me.error()));
    }
}

Status auth_logout(AppState& st) {
    // Presence stops before the session is cleared.
    presence::stop(st);
    api::ApiClient& client = *st.api;
    // The service is told when it can be; the local session goes whatever it answers.
    if (client.has_session()) (void)api::send_authed(client, "POST", "/auth/logout");
    return api::set_session(client, std::nullopt);
}

// ---- registration, verification and password reset -----------------------------------

Result<api::Accepted> auth_register(AppState& st, RegisterRequest r) {
    // Checked against the current year before the body is built; the country goes out trimmed and
    // upper-cased, the email and display name trimmed, and the password untouched.
    TRY(check_registration(r, fsutil::current_year()));
    json::Value body = object_of({{"accept_terms", r.accept_terms},
                                  {"birth_year", r.birth_year},
                                  {"country", text::ascii_upper(text::trim(r.country))},
                                  {"display_name", trimmed(r.display_name)},
                                  {"email", trimmed(r.email)},
                                  {"password", r.password}});
    return post_public(*st.api, "/auth/register", std::move(body));
}

Status auth_verify_email(AppState& st, std::string token) {
    // Only the token is trimmed; the service decides whether it is valid.
    return post_public_only(st, "/auth/verify-email", object_of({{"token", trimmed(token)}}));
}

Status auth_resend_verification(AppState& st, std::string email) {
    // Only the "@" is checked; the forgot command below checks nothing, so even an empty address
    // reaches the service.
    if (email.find('@') == std::string::npos) return fail(AppError::invalid("Enter a valid email address"));
    return post_public_only(st, "/auth/verify-email/resend", object_of({{"email", trimmed(email)}}));
}

Status auth_password_forgot(AppState& st, std::string email) {
    return post_public_only(st, "/auth/password/forgot", object_of({{"email", trimmed(email)}}));
}

Status auth_password_reset(AppState& st, std::string token, std::string password) {
    TRY(check_password_length(password));
    return post_public_only(st, "/auth/password/reset",
                            object_of({{"new_password", password}, {"token", trimmed(token)}}));
}

// ---- two-factor authentication -------------------------------------------------------

Result<TwoFactorSetup> auth_2fa_enable(AppState& st, std::string password) {
    // The password must pass require_password before the service is asked.
    TRY(api::require_password(password));
    auto setup = TRY(api::request_authed<TwoFactorSetup>(*st.api, "POST", "/auth/2fa/enable", {},
                                                         api::RequestBody::Json(object_of({{"password", password}}))));
    // The launcher draws the picture itself; what the service sent stays only when the
    // address does not fit a QR code.
    if (auto url = qr::svg_data_url(setup.otpauth_url)) setup.qr_svg = std::move(url);
    return setup;
}

Result<TwoFactorEnabled> auth_2fa_verify(AppState& st, std::string code) {
    // The code is cleaned with the same clean_code as at login before it is sent.
    return api::request_authed<TwoFactorEnabled>(*st.api, "POST", "/auth/2fa/verify", {},
                                                 api::RequestBody::Json(object_of({{"code", api::clean_code(code)}})));
}

Status auth_2fa_disable(AppState& st, std::string password, std::string code) {
    TRY(api::require_password(password));
    // The answer value is not needed; only a failure matters.
    TRY(api::request_value(*st.api, "POST", "/auth/2fa/disable",
                           object_of({{"code", api::clean_code(code)}, {"password", password}})));
    return {};
}

// ---- sign-in sessions ----------------------------------------------------------------

Result<std::vector<SessionInfo>> auth_sessions(AppState& st) {
    return api::request_authed<std::vector<SessionInfo>>(*st.api, "GET", "/auth/sessions");
}

Status auth_session_revoke(AppState& st, std::string id) {
    // The id is encoded as one path segment, so a slash or other reserved character in it cannot
    // reach another path.
    TRY(api::request_value(*st.api, "DELETE", "/auth/sessions/" + api::encode_path_segment(id)));
    return {};
}

}  // namespace qelm::commands::auth
