/*
 * Exercises the in-process mock of the account service. handle_request takes a MockState, a
 * method, a path, a body, headers and an optional bearer. It returns a MockOutcome holding either
 * a status with a JSON value, bytes and headers, or a MockError with a status, code, detail, retry
 * time and extras. The Mock helper gives each test a new state on a fixed clock, so tokens, ids
 * and timestamps come out the same on every run. The tests drive whole flows: sign-in markers,
 * registration then verification, two-factor setup, sessions, profile edits, consents, avatars,
 * sync revisions, export and account links. They also check that refused requests leave the state
 * as it was. check_password, sniff_image and sync_key are also tested on their own.
 */
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/failure.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// Every created_at, updated_at, purge time and age cutoff below is derived from this fixed count
// of seconds, so the results never depend on the real clock.
constexpr std::uint64_t fixed_now = 1'775'000'000;
std::uint64_t fixed_clock() { return fixed_now; }

// This is the access token the first sign-in issues. It is also the default bearer, so the test
// calls run as the signed-in account.
const std::string token = "labe-xoxfwj-1";

// Parses JSON text written inside a test; the text must be valid JSON.
json::Value obj(std::string_view text) { return json::parse(text).value(); }

// A fresh mock service and the way a request reaches it.
struct Mock {
    MockState state = MockState::create(&fixed_clock);

    // The bearer defaults to `token`; passing std::nullopt sends the request with no session.
    MockOutcome call(std::string_view method, std::string_view path, RequestBody body = {}, Headers headers = {},
                     std::optional<std::string> bearer = token) {
        return handle_request(state, method, path, body, headers, bearer);
    }
    MockOutcome json(std::string_view method, std::string_view path, std::string_view body) {
        return call(method, path, RequestBody::Json(obj(body)));
    }
    // ok expects success and returns the answer's value, or a null Value after reporting the error
    // code. The literal "null" means no body here, so a JSON null body cannot be sent through ok.
    json::Value ok(std::string_view method, std::string_view path, std::string_view body = "null") {
        auto r = body == "null" ? call(method, path) : json(method, path, body);
        EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().code);
        return r ? r->value : json::Value();
    }
    // The result of find is dereferenced, so the key must exist in the account document.
    const json::Value& me(std::string_view key) { return *json::find(state.me, key); }
};

// Checks the status and the code always, and the detail only when one is given.
void expect_refused(const MockOutcome& r, int status, std::string_view code,
                    std::optional<std::string_view> detail = std::nullopt) {
    ASSERT_FALSE(r) << "expected " << code;
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().code, code);
    if (detail) {
        EXPECT_EQ(r.error().detail, std::string(*detail));
    }
}

// two_factor_code is left out completely when empty, while restore is written every time.
std::string login_body(std::string_view email, std::string_view password, std::string_view code = "",
                       bool restore = false) {
    json::Value v = json::Value::object();
    v["email"] = email;
    v["password"] = password;
    if (!code.empty()) v["two_factor_code"] = code;
    v["restore"] = restore;
    return json::write(v);
}

TEST(MockAccount, SignInOutcomesFollowTheMarkersInOrder) {
    struct Case {
        std::string email, password, code;
        bool restore;
        int status;
        const char* code_out;  // null: success
    };
    // The rows show which check wins on inputs that could fail several ways. The rate-limit marker
    // beats both the rejected password and the 2fa marker. An address without @ is refused as bad
    // credentials. A five-digit code is invalid, while a six-digit code with spaces around it
    // passes. restore lets a deleted account sign in.
    const Case cases[] = {
        {"ratelimit+2fa@x", "badpw", "", false, 429, "rate_limited"},
        {"a@x", "badpw", "", false, 401, "invalid_credentials"},
        {"no-at-sign", "pw", "", false, 401, "invalid_credentials"},
        {"me.2fa@x", "pw", "", false, 401, "two_factor_required"},
        {"me.2fa@x", "pw", "12345", false, 401, "invalid_two_factor"},
        {"me.2fa@x", "pw", "  123456 ", false, 200, nullptr},
        {"deleted@x", "pw", "", false, 403, "account_pending_deletion"},
        {"deleted@x", "pw", "", true, 200, nullptr},
        {"unverified@x", "pw", "", false, 403, "email_not_verified"},
        {"  alex@example.com ", "", "", false, 200, nullptr},  // every password but the rejected one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email + " / " + c.password);
        // Each case gets a new Mock, so no state from one sign-in can reach the next.
        Mock m;
        auto r = m.json("POST", "/auth/login", login_body(c.email, c.password, c.code, c.restore));
        if (c.code_out) {
            expect_refused(r, c.status, c.code_out);
            if (c.status == 429) {
                // error_of reads one field of the error; a rate-limit refusal carries a 30-second
                // retry.
                EXPECT_EQ(test::error_of(r, &MockError::retry_after), 30u);
            }
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The answer holds the trimmed address, and the password given is stored in the state,
        // empty included.
        EXPECT_EQ(r->value["user"]["email"], std::string(text::trim(c.email)));
        EXPECT_EQ(m.state.password, c.password);
    }
}

TEST(MockAccount, SessionsCountUpWithTheSharedCounter) {
    Mock m;
    auto first = m.ok("POST", "/auth/login", login_body("a@x", "pw"));
    // Session ids and both tokens end in the shared counter. The first sign-in takes 1; the
    // counter is then raised by 5, so the refresh below issues 7.
    EXPECT_EQ(first["session_id"], "17913671-2173-9968-3651-000000000001");
    EXPECT_EQ(first["access_token"], "labe-xoxfwj-1");
    EXPECT_EQ(first["refresh_token"], "niqz-xdaaxig-1");
    EXPECT_EQ(first["expires_in"], 3600);
    EXPECT_TRUE(first["csrf_token"].is_null());
    EXPECT_EQ(first["user"]["id"], "u_7f3a9c");
    m.state.counter += 5;  // friend requests and link nonces count it up too
    // The refresh token is accepted here without the number that was issued with it. A shorter
    // prefix, an access token or a missing field are each refused.
    auto second = m.ok("POST", "/auth/refresh", R"({"refresh_token": "niqz-xdaaxig-"})");
    EXPECT_EQ(second["access_token"], "labe-xoxfwj-7");
    EXPECT_EQ(second["session_id"], "17913671-2173-9968-3651-000000000007");
    // A refresh answer carries new tokens but no user object.
    EXPECT_FALSE(second.contains("user"));
    for (const char* bad : {R"({"refresh_token": "niqz-xdaaxi"})", R"({"refresh_token": "labe-xoxfwj-12"})", "{}"})
        expect_refused(m.json("POST", "/auth/refresh", bad), 401, "invalid_refresh_token");
    EXPECT_TRUE(m.state.sessions.size() == 3u);  // issuing adds nothing to the list
}

TEST(MockAccount, RegistrationChecksInOrderThenVerificationMakesTheAccount) {
    // The year of the fixed clock sets the age cutoffs below.
    const int year = fsutil::year_of(fixed_now);
    auto body = [&](std::string email, std::string name, std::string password, std::int64_t birth, std::string country,
                    bool terms) {
        json::Value v = json::Value::object();
        v["email"] = email;
        v["display_name"] = name;
        v["password"] = password;
        v["birth_year"] = birth;
        v["country"] = country;
        v["accept_terms"] = terms;
        return json::write(v);
    };
    struct Case {
        std::string body;
        int status;
        const char* code;
    };
    // Each row fixes the field the row before failed on, so together they show the order of
    // checks: address, name, password length, terms, country, age, then a taken name. Nine é pass
    // a byte count but are refused, so the password length counts characters. A three-letter
    // country code is refused.
    const Case refusals[] = {
        {body("nobody", "x", "short", 1800, "", false), 400, "invalid_email"},
        {body("a@x", "ab", "short", 1800, "", false), 400, "invalid_display_name"},
        {body("a@x", "has-hyphen", "short", 1800, "", false), 400, "invalid_display_name"},
        {body("a@x", "Good_Name", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 1800, "", false), 422,
         "password_too_short"},
        {body("a@x", "Good_Name", "long enough!", 1800, "", false), 422, "terms_not_accepted"},
        {body("a@x", "Good_Name", "long enough!", 1800, "DEU", true), 400, "invalid_country"},
        {body("a@x", "Good_Name", "long enough!", 1899, "DE", true), 422, "age_requirement_not_met"},
        {body("a@x", "Good_Name", "long enough!", year - 13, "DE", true), 422, "age_requirement_not_met"},
        // Outside 32 bits the year counts as 0, never as a wrapped value that would pass.
        {body("a@x", "Good_Name", "long enough!", 4294967296LL + 2000, "DE", true), 422, "age_requirement_not_met"},
        {body("a@x", "TAKEN_NAME", "long enough!", year - 14, "DE", true), 409, "display_name_taken"},
    };
    // Each refusal runs on a new Mock and leaves no pending registration.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body);
        Mock m;
        expect_refused(m.json("POST", "/auth/register", c.body), c.status, c.code);
        EXPECT_FALSE(m.state.pending_registration);
    }
    // The age counts from the mock's own clock, whatever year the system clock says.
    MockState in_2040 = MockState::create(+[]() -> std::uint64_t { return 2'240'000'000; });
    ASSERT_EQ(fsutil::year_of(in_2040.now()), 2040);
    auto later = handle_request(in_2040, "POST", "/auth/register",
                                RequestBody::Json(obj(body("a@x", "Good_Name", "long enough!", 2040 - 14, "DE", true))),
                                {}, token);
    ASSERT_TRUE(later) << later.error().code;
    EXPECT_EQ(later->status, 202);

    // Birth years are counted back from the clock year. Fourteen and sixteen years back are
    // accepted but not over 16, and seventeen back is over 16. Thirteen back was refused above.
    const std::pair<int, bool> ages[] = {{year - 14, false}, {year - 16, false}, {year - 17, true}};
    for (auto [birth, over_16] : ages) {
        Mock m;
        // The address and name are trimmed, the country is accepted in lower case, and ten
        // two-byte characters pass the length check that nine failed.
        auto r = m.json("POST", "/auth/register",
                        body(" new@x ", " New_Player ", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                             birth, "de", true));
        ASSERT_TRUE(r) << r.error().code;
        EXPECT_EQ(r->status, 202);
        EXPECT_EQ(r->value, obj(R"({"status":"verification_sent"})"));
        ASSERT_TRUE(m.state.pending_registration);
        EXPECT_EQ(m.state.pending_registration->over_16, over_16) << birth;
        EXPECT_EQ(m.state.pending_registration->email, "new@x");

        // Not verified yet: signing in with that address is refused.
        expect_refused(m.json("POST", "/auth/login", login_body("new@x", "pw")), 403, "email_not_verified");
        // The padded token is refused with this detail, while abcd then verifies.
        expect_refused(m.json("POST", "/auth/verify-email", R"({"token": " abc "})"), 400,
                       "invalid_or_expired_token", "the link is invalid or has expired");
        EXPECT_EQ(m.ok("POST", "/auth/verify-email", R"({"token": "abcd"})"), obj(R"({"status":"verified"})"));
        // Verification uses up the pending registration and replaces the account document. The id
        // is the same for every registration here, and the name, the over_16 flag and the creation
        // time come from the registration and the clock.
        EXPECT_FALSE(m.state.pending_registration);
        EXPECT_EQ(m.me("id"), "4d9a4d3c-1b6b-6b5d-3d22-217129274925");
        EXPECT_EQ(m.me("display_name"), "New_Player");
        EXPECT_EQ(m.me("over_16"), over_16);
        EXPECT_EQ(m.me("created_at"), fsutil::format_rfc3339(fixed_now));
        // Personalised ads start allowed only for accounts over 16, and no consent has a policy
        // version yet.
        EXPECT_EQ(m.state.consents["personalised_ads_allowed"], over_16);
        EXPECT_EQ(m.state.consents["consents"][0]["policy_version"], nullptr);
        // The verified address can now sign in, and the answer carries the new account's id.
        auto login = m.ok("POST", "/auth/login", login_body("new@x", "pw"));
        EXPECT_EQ(login["user"]["id"], "4d9a4d3c-1b6b-6b5d-3d22-217129274925");
    }
}

TEST(MockAccount, PublicMailRoutesAnswerTheirStatus) {
    Mock m;
    EXPECT_EQ(m.ok("POST", "/auth/verify-email/resend", "{}"), obj(R"({"status":"verification_sent"})"));
    EXPECT_EQ(m.ok("POST", "/auth/password/forgot", "{}"), obj(R"({"status":"reset_sent"})"));
    // The length check runs before the token check, since the one-letter token never gets looked
    // at.
    expect_refused(m.json("POST", "/auth/password/reset", R"({"new_password": "short", "token": "x"})"), 422,
                   "password_too_short", "at least 10 characters");
    expect_refused(m.json("POST", "/auth/password/reset", R"({"new_password": "long enough!", "token": "abc"})"), 400,
                   "invalid_or_expired_token");
    EXPECT_EQ(m.ok("POST", "/auth/password/reset", R"({"new_password": "long enough!", "token": "abcd"})"),
              obj(R"({"status":"password_changed"})"));
    // Without any session: these routes are public.
    auto r = m.call("POST", "/auth/verify-email/resend", RequestBody::Json(obj("{}")), {}, std::nullopt);
    EXPECT_TRUE(r);
}

TEST(MockAccount, TwoFactorEnrolmentAndRemoval) {
    Mock m;
    m.ok("POST", "/auth/login", login_body("a@x", "secret pw"));
    // Verifying before enabling finds nothing pending.
    expect_refused(m.json("POST", "/auth/2fa/verify", R"({"code": "123456"})"), 409, "no_pending_two_factor");
    // Sign-in stored "secret pw", so both other passwords fail the check.
    expect_refused(m.json("POST", "/auth/2fa/enable", R"({"password": "wrong"})"), 401, "invalid_credentials");
    expect_refused(m.json("POST", "/auth/2fa/enable", R"({"password": "badpw"})"), 401, "invalid_credentials");
    // Enabling answers with a fixed secret and an otpauth URL built from the display name; the
    // setup stays pending until verify.
    auto setup = m.ok("POST", "/auth/2fa/enable", R"({"password": "secret pw"})");
    EXPECT_EQ(setup["secret"], "KQ2SUPUWLT5BKRXR");
    EXPECT_EQ(setup["otpauth_url"], "otpauth://totp/Qelm:Alex_Morgan?secret=KQ2SUPUWLT5BKRXR&issuer=Qelm");
    // Five bytes, a space and four digits, are refused with this detail.
    expect_refused(m.json("POST", "/auth/2fa/verify", R"({"code": " 1234"})"), 422, "invalid_code",
                   "the code is not valid");
    auto codes = m.ok("POST", "/auth/2fa/verify", R"({"code": "12345 "})");  // six bytes, not trimmed
    // The ten recovery codes come out in a fixed order.
    ASSERT_EQ(codes["recovery_codes"].size(), 10u);
    EXPECT_EQ(codes["recovery_codes"][0], "WD5T-HU3G-2R");
    EXPECT_EQ(codes["recovery_codes"][9], "YK6G-RE3W-9T");
    EXPECT_EQ(m.me("two_factor_enabled"), true);
    expect_refused(m.json("POST", "/auth/2fa/enable", R"({"password": "secret pw"})"), 409,
                   "two_factor_already_enabled");

    // Signing in now asks for a code whatever the address.
    expect_refused(m.json("POST", "/auth/login", login_body("a@x", "secret pw")), 401, "two_factor_required");
    // A code in the sign-in body completes the sign-in once two-factor is on.
    m.ok("POST", "/auth/login", login_body("a@x", "secret pw", "654321"));

    // The six bytes with a trailing space that verify accepted are refused when disabling.
    expect_refused(m.json("POST", "/auth/2fa/disable", R"({"password": "secret pw", "code": "12345 "})"), 401,
                   "invalid_two_factor");
    auto off = m.json("POST", "/auth/2fa/disable", R"({"password": "secret pw", "code": "123456"})");
    ASSERT_TRUE(off);
    // Disabling answers 204 and turns the account flag off.
    EXPECT_EQ(off->status, 204);
    EXPECT_EQ(m.me("two_factor_enabled"), false);
    expect_refused(m.json("POST", "/auth/2fa/disable", R"({"password": "secret pw", "code": "123456"})"), 409,
                   "two_factor_not_enabled");
}

TEST(MockAccount, PasswordCheckRules) {
    RequestBody none;
    Headers headers;
    std::optional<std::string> bearer;
    // Only the parsed document's password matters to check_password; the other RouteRequest fields
    // are left empty.
    auto with = [&](std::string_view password) {
        json::Value doc = json::Value::object();
        doc["password"] = password;
        return RouteRequest{"POST", {}, "", doc, none, headers, bearer, {}};
    };
    // With an empty stored password, any password but an empty one or "badpw" passes. "badpw"
    // fails even when it is the stored one. Otherwise the match is exact and case-sensitive.
    EXPECT_TRUE(check_password("", with("anything")));
    EXPECT_FALSE(check_password("", with("")));
    EXPECT_FALSE(check_password("", with("badpw")));
    EXPECT_FALSE(check_password("badpw", with("badpw")));
    EXPECT_TRUE(check_password("Stored pw", with("Stored pw")));
    EXPECT_FALSE(check_password("Stored pw", with("stored pw")));
    EXPECT_EQ(test::error_of(check_password("x", with("y")), &MockError::code), "invalid_credentials");
}

TEST(MockAccount, SessionListAndRevocation) {
    Mock m;
    auto list = m.ok("GET", "/auth/sessions");
    // A fresh state lists three sessions, the first with id s_1.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "s_1");
    auto gone = m.call("DELETE", "/auth/sessions/s_2");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204);
    EXPECT_EQ(m.ok("GET", "/auth/sessions").size(), 2u);
    // Deleting the same id a second time gives 404.
    expect_refused(m.call("DELETE", "/auth/sessions/s_2"), 404, "not_found");
    EXPECT_TRUE(m.call("DELETE", "/auth/sessions/s_1"));  // the current one too
    // Without a bearer the route refuses with missing_token before listing anything.
    expect_refused(m.call("GET", "/auth/sessions", {}, {}, std::nullopt), 401, "missing_token");
    // Logging out invalidates nothing.
    EXPECT_EQ(m.call("POST", "/auth/logout")->status, 204);
    EXPECT_TRUE(m.call("GET", "/me"));
}

TEST(MockAccount, RenamingIsAllOrNothing) {
    Mock m;
    // " ab " trims to two characters, one under the minimum. The seventeen letters are one over
    // the limit of sixteen. The hyphen is not allowed.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"display_name": " ab ", "presence_visible": false})", "invalid_display_name"},
        {R"({"display_name": "a-b-c"})", "invalid_display_name"},
        {R"({"display_name": "abcdefghijklmnopq"})", "invalid_display_name"},
        {R"({"display_name": "Taken_Name", "presence_share_server": true})", "display_name_taken"},
    };
    // All refusals run on the same state. Each one is checked to leave the name and both presence
    // flags alone, including the flags sent along with the bad name.
    for (auto [body, code] : refusals) {
        SCOPED_TRACE(body);
        // A taken name answers 409, and every other refusal here answers 400.
        expect_refused(m.json("PATCH", "/me", body), code == std::string("display_name_taken") ? 409 : 400, code);
        EXPECT_EQ(m.me("display_name"), "Alex_Morgan");
        EXPECT_EQ(m.me("presence_visible"), true);
        EXPECT_EQ(m.me("presence_share_server"), false);
    }
    // The name is trimmed, and the numeric presence_visible is ignored, as the comment below
    // notes.
    auto me = m.ok("PATCH", "/me", R"({"display_name": " New_1 ", "presence_share_server": true, "presence_visible": 1})");
    EXPECT_EQ(me["display_name"], "New_1");
    EXPECT_EQ(me["presence_share_server"], true);
    EXPECT_EQ(me["presence_visible"], true);  // not a yes/no value: left alone
    // A non-text name is not looked at.
    EXPECT_EQ(m.ok("PATCH", "/me", R"({"display_name": 5})")["display_name"], "New_1");
}

TEST(MockAccount, DeletionIsScheduledAndChangesNothing) {
    Mock m;
    // Sign-in stores pw1, so DELETE /me checks the password against it.
    m.ok("POST", "/auth/login", login_body("a@x", "pw1"));
    expect_refused(m.json("DELETE", "/me", R"({"password": "pw2"})"), 401, "invalid_credentials");
    auto r = m.json("DELETE", "/me", R"({"password": "pw1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    // 604,800 seconds is seven days, so purge_after is the fixed clock plus one week.
    EXPECT_EQ(r->value, obj(R"({"purge_after":")" + fsutil::format_rfc3339(fixed_now + 604'800) + "\"}"));
    // Turning two-factor on straight in the state makes deletion ask for a code: a blank code
    // counts as missing, a malformed one as invalid.
    m.state.me["two_factor_enabled"] = true;
    expect_refused(m.json("DELETE", "/me", R"({"password": "pw1", "two_factor_code": "  "})"), 401,
                   "two_factor_required");
    expect_refused(m.json("DELETE", "/me", R"({"password": "pw1", "two_factor_code": "12 34"})"), 401,
                   "invalid_two_factor");
    EXPECT_TRUE(m.json("DELETE", "/me", R"({"password": "pw1", "two_factor_code": "123456"})"));
    // The id is unchanged after both accepted deletions, since deletion is only scheduled.
    EXPECT_EQ(m.me("id"), "u_7f3a9c");
}

TEST(MockAccount, ConsentsChangeOnlyTheGivenPurposes) {
    Mock m;
    auto record = m.ok("GET", "/me/consents");
    EXPECT_EQ(record["current_policy_version"], "2026-09-01");
    // analytics changes. marketing_email has a text value, so it is skipped. The list keeps five
    // purposes in a fixed order, with analytics second and terms fourth.
    auto changed = m.ok("PUT", "/me/consents", R"({"analytics": true, "marketing_email": "yes"})");
    const json::Value& list = changed["consents"];
    ASSERT_EQ(list.size(), 5u);
    // A changed entry takes the clock time, the granted flag and the current policy version.
    EXPECT_EQ(list[1], obj(R"({"at":")" + fsutil::format_rfc3339(fixed_now) +
                           R"(","granted":true,"policy_version":"2026-09-01","purpose":"analytics"})"));
    EXPECT_EQ(list[0]["at"], nullptr);  // not given
    EXPECT_EQ(list[2]["at"], nullptr);  // not a yes/no value
    EXPECT_EQ(list[3]["purpose"], "terms");
    EXPECT_EQ(changed["personalised_ads_allowed"], true);

    // Once the account is under 16, turning ads on fails the whole request, so the analytics
    // change sent with it is not applied either.
    m.state.me["over_16"] = false;
    expect_refused(m.json("PUT", "/me/consents", R"({"ads_personalisation": true, "analytics": false})"), 422,
                   "minor_no_personalised_ads", "personalised ads are not available for accounts under 16");
    EXPECT_EQ(m.state.consents["consents"][1]["granted"], true);  // unchanged by the refusal
    // Turning ads off is still allowed for an account under 16.
    EXPECT_TRUE(m.json("PUT", "/me/consents", R"({"ads_personalisation": false})"));
}

TEST(MockAccount, AvatarUploadsAreSniffedAndBounded) {
    const std::string png("\x89PNG\r\n\x1a\n-rest", 13);
    struct Case {
        std::string bytes;
        std::optional<std::string_view> type;
    };
    // WebP needs RIFF, four size bytes, WEBP and at least one byte more. GIF needs the full
    // six-byte header, two JPEG bytes are too few, and SVG text is not taken as an image.
    const Case sniffed[] = {
        {png, "image/png"},
        {std::string("\xff\xd8\xff", 3), "image/jpeg"},
        {"RIFF1234WEBP", std::nullopt},  // 12 bytes: one short
        {"RIFF1234WEBPx", "image/webp"},
        {"GIF89a", "image/gif"},
        {"GIF87a", "image/gif"},
        {"GIF8", std::nullopt},
        {"\xff\xd8", std::nullopt},
        {"<svg/>", std::nullopt},
    };
    for (const auto& c : sniffed) EXPECT_EQ(sniff_image(c.bytes), c.type) << c.bytes;

    Mock m;
    // Empty bytes and a JSON body both count as no avatar.
    expect_refused(m.call("PUT", "/me/avatar", RequestBody::Bytes("")), 400, "avatar_missing");
    expect_refused(m.call("PUT", "/me/avatar", RequestBody::Json(obj("{}"))), 400, "avatar_missing");
    expect_refused(m.call("PUT", "/me/avatar", RequestBody::Bytes("plain text")), 422, "avatar_unsupported_format",
                   "use a PNG, JPEG, WebP or GIF image");
    // One byte over the 2,097,152-byte limit is refused with 413, and no avatar_url is stored.
    std::string too_big = png + std::string(2'097'152 - png.size() + 1, 'x');
    expect_refused(m.call("PUT", "/me/avatar", RequestBody::Bytes(too_big)), 413, "payload_too_large");
    EXPECT_FALSE(m.state.me.contains("avatar_url"));

    // Exactly at the limit is accepted, through POST as well. The URL is a base64 data URL of the
    // whole upload, and the small URL is the same value.
    std::string largest = png + std::string(2'097'152 - png.size(), 'x');
    auto up = m.call("POST", "/me/avatar", RequestBody::Bytes(largest));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->value["avatar_url"], "data:image/png;base64," + crypto::base64_encode(std::string_view(largest)));
    EXPECT_EQ(up->value["avatar_url_small"], up->value["avatar_url"]);
    auto removed = m.call("DELETE", "/me/avatar");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->value["avatar_url"].is_null());
    EXPECT_TRUE(removed->value["avatar_url_small"].is_null());
}

TEST(MockAccount, SyncRevisionsAndConflicts) {
    Mock m;
    auto put = [&](std::string_view path, std::string body, Headers headers) {
        return m.call("PUT", path, RequestBody::Bytes(std::move(body)), std::move(headers));
    };
    // Without a base revision, or with an If-Match that is not a number, the answer is 428.
    expect_refused(put("/me/sync/k", "v", {}), 428, "if_match_required");
    expect_refused(put("/me/sync/k", "v", {{"If-Match", "\"x\""}}), 428, "if_match_required");
    // A JSON body is refused, so sync values must arrive as raw bytes.
    expect_refused(m.call("PUT", "/me/sync/k", RequestBody::Json(obj("{}")), {{"if-match", "\"0\""}}), 400,
                   "invalid_body");
    // The size comes before the base revision.
    expect_refused(put("/me/sync/k", std::string(1'048'577, 'a'), {}), 413, "payload_too_large");

    // A base of 0 creates the key at revision 1, given in the body and in both the etag and
    // qelm-revision headers.
    auto first = put("/me/sync/k", "one", {{"if-match", "\"0\""}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, obj(R"({"rev":1})"));
    EXPECT_EQ(first->headers, (Headers{{"etag", "\"1\""}, {"qelm-revision", "1"}}));
    // A stale base gets 409, with the current revision in the extras.
    auto conflict = put("/me/sync/k", "two", {{"if-match", "\"0\""}});
    expect_refused(conflict, 409, "revision_conflict");
    EXPECT_EQ(test::error_of(conflict, &MockError::extra), obj(R"({"current_rev":1})"));
    // The first matching header decides, whichever name it has.
    expect_refused(put("/me/sync/k", "two", {{"qelm-base-revision", "0"}, {"if-match", "\"1\""}}), 409,
                   "revision_conflict");
    // qelm-base-revision is matched in any letter case, and a spaced weak W/ value is accepted.
    // Coming first, it overrides the stale If-Match.
    EXPECT_TRUE(put("/me/sync/k", "two", {{"QELM-BASE-REVISION", " W/\"1\" "}, {"if-match", "\"0\""}}));
    // Exactly 1,048,576 bytes is allowed, an unquoted 0 works, and the key is percent-decoded to
    // "a b".
    EXPECT_TRUE(put("/me/sync/a%20b", std::string(1'048'576, 'z'), {{"if-match", "0"}}));

    auto read = m.call("GET", "/me/sync/k");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, "two");
    EXPECT_EQ(read->headers, (Headers{{"etag", "\"2\""}, {"qelm-revision", "2"}}));
    // A + in the path also reads as a space, so this reaches the same key.
    EXPECT_EQ(m.call("GET", "/me/sync/a+b")->bytes.size(), 1'048'576u);
    expect_refused(m.call("GET", "/me/sync/none"), 404, "not_found");

    // Each entry holds the key, rev, size and the clock's updated_at.
    auto list = m.ok("GET", "/me/sync");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], obj(R"({"key":"a b","rev":1,"size":1048576,"updated_at":")" +
                           fsutil::format_rfc3339(fixed_now) + "\"}"));
    EXPECT_EQ(list[1]["key"], "k");
    // sync_key decodes %2F and stops at the &, and a lone % at the end stays as it is.
    EXPECT_EQ(sync_key("x%2Fy&z=1"), "x/y");
    EXPECT_EQ(sync_key("100%"), "100%");
}

TEST(MockAccount, ExportHoldsTheAccountsData) {
    Mock m;
    // One stored key at revision 1 gives settings_sync a single entry.
    m.call("PUT", "/me/sync/k", RequestBody::Bytes("v"), {{"if-match", "0"}});
    auto doc = m.ok("GET", "/me/export");
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["generated_at"], fsutil::format_rfc3339(fixed_now));
    EXPECT_EQ(doc["controller_note"],
              "This file contains all personal data the Qelm service stores about your account.");
    EXPECT_EQ(doc["account"], m.state.me);
    EXPECT_EQ(doc["sessions"].size(), 3u);
    EXPECT_EQ(doc["minecraft_accounts"], m.state.me["minecraft_accounts"]);
    EXPECT_EQ(doc["consents"].size(), 5u);
    ASSERT_EQ(doc["friends"].size(), m.state.friends.size());
    std::vector<std::string> keys;
    // Friend entries hold exactly these three fields, in this key order.
    for (const auto& [k, v] : doc["friends"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"display_name", "since", "user_id"}));
    // A fresh state has no friend requests and no security events.
    EXPECT_EQ(doc["friend_requests"], json::Value::array());
    EXPECT_EQ(doc["blocked_users"].size(), m.state.blocked.size());
    EXPECT_EQ(doc["settings_sync"], obj(R"([{"key":"k","revision":1}])"));
    EXPECT_EQ(doc["cosmetics"]["owned"].size(), m.state.owned.size());
    EXPECT_TRUE(doc["cosmetics"]["equipped"].is_object());
    EXPECT_EQ(doc["security_events"], json::Value::array());
}

TEST(MockAccount, LinkRoutesRefuseAStateWithoutALinkList) {
    Mock m;
    // A nonce is taken first, so the finish body is valid apart from the broken state.
    json::Value nonce = m.ok("POST", "/me/minecraft/link/start")["nonce"];
    const std::string finish = json::write(json::Value{{"nonce", nonce}, {"username", "NightMiner_42"}});
    // With minecraft_accounts as text or null, both finish and unlink fail as internal errors.
    // Neither the account nor the nonces change, so the nonce stays usable.
    for (json::Value broken : {json::Value("not a list"), json::Value(nullptr)}) {
        SCOPED_TRACE(json::write(broken));
        m.state.me["minecraft_accounts"] = broken;
        const json::Value me_before = m.state.me;
        const auto nonces_before = m.state.link_nonces;
        expect_refused(m.json("POST", "/me/minecraft/link/finish", finish), 500, "internal");
        expect_refused(m.call("DELETE", "/me/minecraft/5f2a8c1e9b7d4e63a0c4d8f1b2e7a913"), 500, "internal");
        EXPECT_EQ(m.state.me, me_before);
        EXPECT_EQ(m.state.link_nonces, nonces_before);
    }
    // With a list back, the same nonce still finishes the link.
    m.state.me["minecraft_accounts"] = json::Value::array();
    // With a list restored, the same nonce finishes and adds exactly one account.
    EXPECT_EQ(m.ok("POST", "/me/minecraft/link/finish", finish)["name"], "NightMiner_42");
    EXPECT_EQ(m.me("minecraft_accounts").size(), 1u);
}

}  // namespace
}  // namespace qelm::api::mock
