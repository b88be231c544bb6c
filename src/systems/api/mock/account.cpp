/*
 * Implements the mock service's account and authentication routes against a shared MockState. Each
 * handler reads the request's JSON members and then either refuses with a status and error code
 * through MockError, or changes state.me, the stored password, the pending registration,
 * two_factor_pending, consents or sessions and answers JSON. Registration only records a pending
 * registration, and verifying an email turns it into the account in state.me with fresh consents.
 * Login and refresh both mint tokens through issue_session. Substrings in the login email
 * ("ratelimit", "2fa", "deleted", "unverified") steer login into its refusal paths, so each client
 * error branch can be reached.
 */
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// The one password login always refuses, whatever the email.
constexpr std::string_view rejected_password = "badpw";
constexpr std::string_view verified_account_id = "4d9a4d3c-1b6b-6b5d-3d22-217129274925";
constexpr std::string_view two_factor_secret = "KQ2SUPUWLT5BKRXR";
constexpr std::uint64_t deletion_delay = 604'800;  // 7 days
// The ten fixed recovery codes that 2FA verification hands out, the same list on every call.
constexpr const char* recovery_codes[] = {"WD5T-HU3G-2R", "NF6Y-JC8K-5W", "GU2B-PL7M-9S", "RH9Q-TX4E-1N",
                                          "VY3C-KM6D-8G", "EJ7W-BN2T-4L", "PX8F-GD5R-3V", "UC4H-WQ9Y-6B",
                                          "DS1N-ZT7J-5F", "YK6G-RE3W-9T"};
constexpr std::string_view name_detail = "display name must be 3-16 characters of letters, digits and underscore";
constexpr std::string_view token_detail = "the link is invalid or has expired";

// Both overloads wrap the shared error builder, so a handler can return a refusal directly as its
// MockOutcome.
std::unexpected<MockError> refuse(std::uint16_t status, std::string code) {
    return std::unexpected(error(status, std::move(code)));
}
std::unexpected<MockError> refuse(std::uint16_t status, std::string code, std::string_view detail) {
    return std::unexpected(error(status, std::move(code), std::string(detail)));
}

// Used for emails, names, codes and tokens; passwords are read untrimmed, so surrounding spaces in
// them count.
std::string trimmed_text(const RouteRequest& req, std::string_view member) {
    return std::string(text::trim(req.text(member)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// True only for a member that exists and is a JSON true; a string "true" or the number 1 counts as
// false.
bool is_true(const json::Value& obj, std::string_view member) {
    const json::Value* v = json::find(obj, member);
    return v && v->is_boolean() && v->get<bool>();
}

json::Value status_answer(std::string_view status) {
    json::Value v = json::Value::object();
    v["status"] = status;
    return v;
}

// The display-name rule of registration and of renaming.
std::optional<std::unexpected<MockError>> name_refusal(std::string_view name) {
    // Length is counted in bytes, which matches characters because is_name_chars admits only
    // ASCII; e.g. "ab" (2 bytes) or "a-b_c" (hyphen) is refused with 400.
    if (name.size() < 3 || name.size() > 16 || !is_name_chars(name))
        return refuse(400, "invalid_display_name", name_detail);
    // A reserved name, compared case-insensitively, so "Taken_Name" also gets 409.
    if (text::ascii_lower(name) == "taken_name") return refuse(409, "display_name_taken");
    return std::nullopt;
}

// A signed JSON integer within 32 bits; anything else counts as 0.
std::int64_t birth_year_of(const RouteRequest& req) {
    const json::Value* v = json::find(req.doc, "birth_year");
    // A missing member, a string or a non-integer number gives 0, which the caller's 1900 floor
    // then rejects.
    if (!v || !(v->is_number_integer() || v->is_number_unsigned())) return 0;
    // An unsigned value above INT64_MAX would not fit when read as int64, so it is caught first;
    // e.g. 2^63 gives 0.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    std::int64_t year = v->get<std::int64_t>();
    // e.g. 3000000000 fits int64 but exceeds INT32_MAX, so it also becomes 0.
    return year < INT32_MIN || year > INT32_MAX ? 0 : year;
}

// The account record that email verification installs: a fixed id, the registered email, name and
// over_16 flag, 2FA off, presence visible, no Minecraft accounts, and created_at set to the moment
// of verification.
json::Value verified_account(const PendingRegistration& r, std::uint64_t now) {
    json::Value me = json::Value::object();
    me["id"] = verified_account_id;
    me["email"] = r.email;
    me["email_verified"] = true;
    me["pending_email"] = nullptr;
    me["display_name"] = r.display_name;
    me["over_16"] = r.over_16;
    me["two_factor_enabled"] = false;
    me["presence_visible"] = true;
    me["presence_share_server"] = false;
    me["created_at"] = fsutil::format_rfc3339(now);
    me["minecraft_accounts"] = json::Value::array();
    return me;
}

}  // namespace

// Checks run in a fixed order and the first match wins: rate limit, credentials, two-factor,
// pending deletion, unverified email. Only after all pass are the email and password stored and a
// session issued.
MockOutcome post_auth_login(MockState& state, const RouteRequest& req) {
    std::string email = trimmed_text(req, "email");
    std::string password = req.text("password");
    std::string code = trimmed_text(req, "two_factor_code");
    // An email containing "ratelimit" always answers 429 with retry_after 30, before the password
    // is looked at.
    if (contains(email, "ratelimit")) {
        MockError e = error(429, "rate_limited");
        e.retry_after = 30;
        return std::unexpected(std::move(e));
    }
    if (password == rejected_password || !has_at_sign(email)) return refuse(401, "invalid_credentials");
    // Two-factor applies when the email asks for it or the account has it enabled; any code of 6
    // or more characters passes, because its content is never compared.
    if (contains(email, "2fa") || is_true(state.me, "two_factor_enabled")) {
        if (code.empty()) return refuse(401, "two_factor_required");
        if (code.size() < 6) return refuse(401, "invalid_two_factor");
    }
    // An account pending deletion signs in only when the request sets restore.
    if (contains(email, "deleted") && !req.yes("restore")) return refuse(403, "account_pending_deletion");
    // An email still awaiting verification from an earlier registration cannot sign in until
    // post_auth_verify_email clears the pending entry.
    if (contains(email, "unverified") || (state.pending_registration && state.pending_registration->email == email))
        return refuse(403, "email_not_verified");
    // The password of a successful login becomes the one check_password later compares against.
    state.me["email"] = email;
    state.password = password;
    json::Value answer = issue_session(state);
    answer["user"] = state.me;
    return MockReply::Json(200, std::move(answer));
}

// Validation order decides which error the client sees; e.g. a bad email together with a short
// password yields only invalid_email.
MockOutcome post_auth_register(MockState& state, const RouteRequest& req) {
    std::string email = trimmed_text(req, "email");
    std::string name = trimmed_text(req, "display_name");
    std::string password = req.text("password");
    std::string country = trimmed_text(req, "country");
    if (!has_at_sign(email)) return refuse(400, "invalid_email", "not a valid email address");
    // The same test as the first branch of name_refusal, run here so it precedes the password and
    // terms checks; name_refusal later adds the taken-name check.
    if (name.size() < 3 || name.size() > 16 || !is_name_chars(name))
        return refuse(400, "invalid_display_name", name_detail);
    // Length is counted through text::scalar_count rather than in bytes.
    if (char_count(password) < 10) return refuse(422, "password_too_short", "at least 10 characters");
    if (!req.yes("accept_terms")) return refuse(422, "terms_not_accepted", "the terms of service must be accepted");
    // Only the length is checked, so any two bytes are accepted as a country.
    if (country.size() != 2) return refuse(400, "invalid_country", "country must be an ISO 3166-1 alpha-2 code");
    const std::int64_t birth_year = birth_year_of(req);
    // Subtracting one more than the year difference gives the youngest age possible, since the
    // birthday is unknown. E.g. in 2030 a birth year of 2017 gives 12 and is refused, while 2016
    // gives 13 and passes.
    const std::int64_t age = static_cast<std::int64_t>(fsutil::year_of(state.now())) - birth_year - 1;
    // A missing or invalid year arrives as 0 and fails the 1900 floor.
    if (birth_year < 1900 || age < 13)
        return refuse(422, "age_requirement_not_met", "you must be at least 13 to create an account");
    if (auto refusal = name_refusal(name)) return *refusal;
    // Replaces any earlier pending registration. over_16 uses the same conservative age, so it
    // needs a year difference of at least 17.
    state.pending_registration = PendingRegistration{email, name, age >= 16};
    return MockReply::Json(202, status_answer("verification_sent"));
}

MockOutcome post_auth_verify_email(MockState& state, const RouteRequest& req) {
    // Any token of 4 or more trimmed characters is accepted.
    if (trimmed_text(req, "token").size() < 4) return refuse(400, "invalid_or_expired_token", token_detail);
    // std::exchange empties the pending slot, so a second verification, or one with nothing
    // pending, still answers verified but leaves the account untouched.
    if (auto pending = std::exchange(state.pending_registration, std::nullopt)) {
        state.me = verified_account(*pending, state.now());
        json::Value consent_state = json::Value::object();
        consent_state["policy_version"] = "2026-09-01";
        // Consents restart from consents_record, with the fixed policy version and the
        // registrant's over_16 flag.
        state.consents = consents_record(consent_state, pending->over_16);
    }
    return MockReply::Json(200, status_answer("verified"));
}

// Always accepted, with no state change.
MockOutcome post_auth_verify_email_resend(MockState&, const RouteRequest&) {
    return MockReply::Json(202, status_answer("verification_sent"));
}

// Always accepted, for any email, with no state change.
MockOutcome post_auth_password_forgot(MockState&, const RouteRequest&) {
    return MockReply::Json(202, status_answer("reset_sent"));
}

// The password length is checked before the token, so a short password sent with a bad token
// reports password_too_short. The stored password is never changed here.
MockOutcome post_auth_password_reset(MockState&, const RouteRequest& req) {
    if (char_count(req.text("new_password")) < 10) return refuse(422, "password_too_short", "at least 10 characters");
    if (trimmed_text(req, "token").size() < 4) return refuse(400, "invalid_or_expired_token", token_detail);
    return MockReply::Json(200, status_answer("password_changed"));
}

MockOutcome post_auth_refresh(MockState& state, const RouteRequest& req) {
    std::string token = req.text("refresh_token");
    // Accepts any token that starts with the refresh prefix issue_session writes, and answers a
    // brand-new token pair.
    if (token.size() < 13 || !token.starts_with("niqz-xdaaxig-")) return refuse(401, "invalid_refresh_token");
    return MockReply::Json(200, issue_session(state));
}

// Logout has nothing in the mock state to clear, so it always answers with no content.
MockOutcome post_auth_logout(MockState&, const RouteRequest&) { return MockReply::NoContent(); }

// Enabling takes two steps: this call checks the password, marks two_factor_pending and returns
// the fixed secret with an otpauth URL labelled with the display name. post_auth_2fa_verify
// completes it.
MockOutcome post_auth_2fa_enable(MockState& state, const RouteRequest& req) {
    if (auto ok = check_password(state.password, req); !ok) return std::unexpected(std::move(ok.error()));
    if (is_true(state.me, "two_factor_enabled")) return refuse(409, "two_factor_already_enabled");
    state.two_factor_pending = true;
    const json::Value* name = json::find(state.me, "display_name");
    // A missing or non-string display name leaves the label as "Qelm:" with nothing after it.
    std::string display_name = name && name->is_string() ? name->get<std::string>() : std::string();
    json::Value answer = json::Value::object();
    answer["otpauth_url"] =
        "otpauth://totp/Qelm:" + display_name + "?secret=" + std::string(two_factor_secret) + "&issuer=Qelm";
    answer["secret"] = two_factor_secret;
    return MockReply::Json(200, std::move(answer));
}

// Any 6-character code completes a pending enable; the recovery codes are returned only here.
MockOutcome post_auth_2fa_verify(MockState& state, const RouteRequest& req) {
    if (!state.two_factor_pending) return refuse(409, "no_pending_two_factor");
    if (req.text("code").size() != 6) return refuse(422, "invalid_code", "the code is not valid");
    state.two_factor_pending = false;
    state.me["two_factor_enabled"] = true;
    json::Value codes = json::Value::array();
    for (const char* c : recovery_codes) codes.push_back(c);
    json::Value answer = json::Value::object();
    answer["recovery_codes"] = std::move(codes);
    return MockReply::Json(200, std::move(answer));
}

MockOutcome post_auth_2fa_disable(MockState& state, const RouteRequest& req) {
    if (auto ok = check_password(state.password, req); !ok) return std::unexpected(std::move(ok.error()));
    if (!is_true(state.me, "two_factor_enabled")) return refuse(409, "two_factor_not_enabled");
    // Here the code is trimmed before its length is checked, and only 6 or more characters are
    // required.
    if (trimmed_text(req, "code").size() < 6) return refuse(401, "invalid_two_factor");
    state.me["two_factor_enabled"] = false;
    return MockReply::NoContent();
}

MockOutcome get_auth_sessions(MockState& state, const RouteRequest&) {
    json::Value list = json::Value::array();
    // Copies each session record as stored; issue_session does not add entries to this list.
    for (const auto& s : state.sessions) list.push_back(s);
    return MockReply::Json(200, std::move(list));
}

MockOutcome delete_auth_session(MockState& state, const RouteRequest& req) {
    // params.at(0) is the id taken from the route path. Every session with that id is removed, and
    // a request matching none answers 404.
    const std::string& id = req.params.at(0);
    auto removed = std::erase_if(state.sessions, [&](const json::Value& s) {
        const json::Value* v = json::find(s, "id");
        return v && v->is_string() && v->get_ref<const std::string&>() == id;
    });
    if (removed == 0) return refuse(404, "not_found");
    return MockReply::NoContent();
}

MockOutcome get_me(MockState& state, const RouteRequest&) { return MockReply::Json(200, state.me); }

MockOutcome patch_me(MockState& state, const RouteRequest& req) {
    // Only members present with the right type change anything. A rejected name returns before
    // either presence flag is applied.
    if (const json::Value* name = json::find(req.doc, "display_name"); name && name->is_string()) {
        // The trimmed name is both checked and stored, so "  abc  " becomes "abc".
        std::string trimmed(text::trim(name->get_ref<const std::string&>()));
        if (auto refusal = name_refusal(trimmed)) return *refusal;
        state.me["display_name"] = trimmed;
    }
    for (const char* flag : {"presence_visible", "presence_share_server"})
        if (const json::Value* v = json::find(req.doc, flag); v && v->is_boolean()) state.me[flag] = *v;
    return MockReply::Json(200, state.me);
}

// Nothing is removed from state. The answer only reports a purge date 604800 seconds after now;
// e.g. now 1000 gives a purge_after of 605800.
MockOutcome delete_me(MockState& state, const RouteRequest& req) {
    if (auto ok = check_password(state.password, req); !ok) return std::unexpected(std::move(ok.error()));
    if (is_true(state.me, "two_factor_enabled")) {
        std::string code = trimmed_text(req, "two_factor_code");
        if (code.empty()) return refuse(401, "two_factor_required");
        if (code.size() < 6) return refuse(401, "invalid_two_factor");
    }
    json::Value answer = json::Value::object();
    answer["purge_after"] = fsutil::format_rfc3339(state.now() + deletion_delay);
    return MockReply::Json(202, std::move(answer));
}

// Built from the live state. Friend requests and security events are always empty arrays, and
// consents and Minecraft accounts become null when their member is absent.
MockOutcome get_me_export(MockState& state, const RouteRequest&) {
    json::Value cosmetics = json::Value::object();
    cosmetics["equipped"] = equipped_object(state);
    cosmetics["owned"] = owned_ids(state);
    json::Value doc = json::Value::object();
    doc["account"] = state.me;
    doc["blocked_users"] = array_of(state.blocked);
    doc["consents"] = member_or_null(state.consents, "consents");
    doc["controller_note"] = "This file contains all personal data the Qelm service stores about your account.";
    doc["cosmetics"] = std::move(cosmetics);
    doc["format_version"] = 1;
    doc["friend_requests"] = json::Value::array();
    doc["friends"] = export_friends(state.friends);
    doc["generated_at"] = fsutil::format_rfc3339(state.now());
    doc["minecraft_accounts"] = member_or_null(state.me, "minecraft_accounts");
    doc["security_events"] = json::Value::array();
    doc["sessions"] = array_of(state.sessions);
    doc["settings_sync"] = sync_export(state.sync);
    return MockReply::Json(200, std::move(doc));
}

MockOutcome get_me_consents(MockState& state, const RouteRequest&) { return MockReply::Json(200, state.consents); }

MockOutcome put_me_consents(MockState& state, const RouteRequest& req) {
    const json::Value* ads = json::find(req.doc, "ads_personalisation");
    // Refusing personalised ads for an account whose over_16 is not true happens before any
    // change, so such a request changes nothing.
    if (ads && ads->is_boolean() && ads->get<bool>() && !is_true(state.me, "over_16"))
        return refuse(422, "minor_no_personalised_ads", "personalised ads are not available for accounts under 16");
    const json::Value policy = member_or_null(state.consents, "current_policy_version");
    const std::string now = fsutil::format_rfc3339(state.now());
    // When state.consents has no consents array, every purpose is skipped but the current record
    // is still returned.
    json::Value* list =
        state.consents.is_object() && state.consents.contains("consents") ? &state.consents["consents"] : nullptr;
    if (list && list->is_array()) {
        // Purposes that are missing or not boolean in the request keep their current entry.
        for (const char* purpose : {"ads_personalisation", "analytics", "marketing_email"}) {
            const json::Value* granted = json::find(req.doc, purpose);
            if (!granted || !granted->is_boolean()) continue;
            // Only the first entry with a matching purpose is replaced, by a fresh record stamped
            // with now and the current policy version. Purposes absent from the list are not
            // added.
            for (auto& entry : *list) {
                const json::Value* p = json::find(entry, "purpose");
                if (!p || *p != purpose) continue;
                json::Value fresh = json::Value::object();
                fresh["at"] = now;
                fresh["granted"] = *granted;
                fresh["policy_version"] = policy;
                fresh["purpose"] = purpose;
                entry = std::move(fresh);
                break;
            }
        }
    }
    return MockReply::Json(200, state.consents);
}

}  // namespace qelm::api::mock
