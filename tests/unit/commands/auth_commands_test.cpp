// The account commands around signing in, against a local fake service (no secret store:
// the session is put in memory and never needs a refresh).
#include <fmt/format.h>


#include "app/command.hpp"

#include "commands/auth.hpp"
#include "unit/commands/service_fixture.hpp"
#include "records/fsutil/fsutil.hpp"
#include "systems/api/account_input.hpp"
#include "platform/qr.hpp"
#include "support/qr_reader.hpp"

namespace qelm::commands::auth {
namespace {

using test::answer;
using test::expect_error;
using Kind = AppError::Kind;

// Tests the account commands for registration, email and password mail flows, two-factor setup and
// the session list against the fixture's fake service. Each case scripts an answer with
// service.reply or service.route, clears the request log, calls one command with *st, then checks
// the single logged request through only_request, or checks nothing_sent when local validation
// refused the input first. Results are compared as JSON, and failures are compared by error kind,
// service code and display sentence, so changing the wording or order of checks in the commands
// breaks these tests.
class AuthCommands : public test::ServiceCommands {};

// Stores every field unconverted, so read_request and the command do all decoding and normalising;
// the default name lets most rows differ only in the field under test.
json::Value register_request(std::string email, std::string password, std::int64_t birth_year, std::string country,
                             bool terms, std::string name = "Player_1") {
    json::Value v = json::Value::object();
    v["email"] = email;
    v["password"] = password;
    v["display_name"] = name;
    v["birth_year"] = birth_year;
    v["country"] = country;
    v["accept_terms"] = terms;
    return v;
}

// Calls value() on the decode result, so every row here is assumed to be a well-formed record and
// only the command's own checks are exercised.
RegisterRequest read_request(const json::Value& v) { return json::decode<RegisterRequest>(v).value(); }

TEST_F(AuthCommands, RegistrationChecksStopAtTheFirstFailureAndSendNothing) {
    const std::int64_t year = fsutil::current_year();
    // Ten characters of two UTF-8 bytes each: long enough only if the password minimum counts
    // characters, since the five-character row below has ten bytes and is still refused.
    const std::string ten_two_byte = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    struct Case {
        json::Value request;
        const char* sentence;
    };
    // Rows run in check order: email, password length, birth year, country, terms, then age.
    // Together with the next test they show that 1899 and next year are refused while 1900 passes,
    // that the country must be exactly two ASCII letters, and that a birth year 13 before the
    // current one is refused while 14 before passes.
    const Case cases[] = {
        // The first failing row wins, even when everything else is wrong too.
        {register_request("no-at", "short", 1800, "", false), "Enter a valid email address"},
        {register_request("a@x", "123456789", year - 20, "DE", true), "Use at least 10 characters for your password"},
        {register_request("a@x", "\u00e9\u00e9\u00e9\u00e9\u00e9", year - 20, "DE", true),
         "Use at least 10 characters for your password"},
        {register_request("a@x", ten_two_byte, 1899, "DE", true), "Enter your year of birth"},
        {register_request("a@x", ten_two_byte, year + 1, "DE", true), "Enter your year of birth"},
        {register_request("a@x", ten_two_byte, year - 20, "DEU", true), "Choose your country"},
        {register_request("a@x", ten_two_byte, year - 20, "D1", true), "Choose your country"},
        {register_request("a@x", ten_two_byte, year - 20, "", true), "Choose your country"},
        {register_request("a@x", ten_two_byte, year - 20, "\u00c4", true), "Choose your country"},
        {register_request("a@x", ten_two_byte, year - 13, "DE", false), "You need to accept the terms of service"},
        {register_request("a@x", ten_two_byte, year - 13, "DE", true), "You must be at least 13 to create a Qelm account"},
    };
    // Every row must fail locally as invalid with its own sentence, and the check after the loop
    // proves no row reached the service.
    for (const auto& c : cases) {
        // Prints the request JSON so a failing row can be told apart in the output.
        SCOPED_TRACE(json::write(c.request));
        auto r = auth_register(*st, read_request(c.request));
        ASSERT_FALSE(r);
        expect_error(r.error(), Kind::invalid, c.sentence);
    }
    EXPECT_TRUE(nothing_sent());
}

TEST_F(AuthCommands, RegistrationSendsTheNormalisedFormWithoutBearer) {
    const std::int64_t year = fsutil::current_year();
    // A 202 answer with an extra key is accepted, and the result keeps only status, as the
    // comparison below shows.
    service.reply("POST", "/auth/register", 202, R"({"status":"verification_sent","extra":[1]})");
    // Normalising trims the email and display name and trims and upper-cases the country, so " de
    // " and "gB" become DE and GB, while the password is sent exactly as typed. A lone "@" passes
    // the email check. Body keys come out in sorted order.
    const std::pair<json::Value, std::string> cases[] = {
        {register_request(" @ ", "  pass word ", year - 14, " de ", true, "  "),
         R"({"accept_terms":true,"birth_year":)" + std::to_string(year - 14) +
             R"(,"country":"DE","display_name":"","email":"@","password":"  pass word "})"},
        {register_request("a@b.c", "0123456789", 1900, "gB", true, " Name "),
         R"({"accept_terms":true,"birth_year":1900,"country":"GB","display_name":"Name","email":"a@b.c","password":"0123456789"})"},
    };
    for (const auto& [request, body] : cases) {
        service.clear_log();
        auto r = auth_register(*st, read_request(request));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(json::to_value(*r), json::parse(R"({"status":"verification_sent"})").value());
        auto sent = only_request();
        EXPECT_EQ(sent.body, body);
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        // Registration is sent without a bearer header even though the fixture holds a session.
        EXPECT_FALSE(sent.header("Authorization"));
    }
    // The request record is strict: a missing key or a fraction is refused by the reader.
    EXPECT_FALSE(json::decode<RegisterRequest>(json::parse(R"({"email":"a@x"})").value()));
    // Starts from a row that would decode and changes only birth_year, so the refusal comes from
    // the fraction alone.
    auto fraction = register_request("a@x", "p", 2000, "DE", true);
    fraction["birth_year"] = 2000.5;
    EXPECT_FALSE(json::decode<RegisterRequest>(fraction));
}

// A public answer counts as accepted only when the body is one JSON object with a string status.
// Surrounding white space is allowed, but trailing text, duplicate keys, a null or numeric status,
// an empty body and a bare 204 are all refused as internal errors starting with "malformed data:
// ".
TEST_F(AuthCommands, PublicAnswersMustReadAsAccepted) {
    const std::tuple<int, std::string, bool> answers[] = {
        {200, R"({"status":"ok","more":{"a":1}})", true},
        {200, " {\"status\":\"ok\"}\n", true},
        {200, R"({})", false},
        {200, R"({"status":null})", false},
        {200, R"({"status":5})", false},
        {200, R"({"status":"a","status":"b"})", false},
        {200, R"({"status":"ok"} x)", false},
        {200, "", false},
        {204, "", false},
    };
    for (const auto& [status, body, ok] : answers) {
        SCOPED_TRACE(body);
        // The route is replaced on each pass, so each call sees only the current row's status and
        // body.
        service.route("POST", "/auth/verify-email",
                      [&](const httplib::Request&, httplib::Response& res) { answer(res, status, body); });
        auto r = auth_verify_email(*st, "token");
        EXPECT_EQ(bool(r), ok);
        if (!r) {
            EXPECT_EQ(r.error().kind(), Kind::internal);
            EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
        }
    }
}

TEST_F(AuthCommands, MailFlowsSendTrimmedBodiesAndNoBearer) {
    for (const char* path : {"/auth/verify-email", "/auth/verify-email/resend", "/auth/password/forgot",
                             "/auth/password/reset"})
        service.reply("POST", path, 200, R"({"status":"ok"})");
    struct Case {
        std::function<Status()> call;
        const char* path;
        const char* body;
    };
    // Tokens and emails lose outer white space but keep inner spaces. An empty token is still
    // sent, and the forgot flow sends an email without "@" that resend would refuse. The new
    // password is sent untrimmed: eight two-byte characters plus two spaces make ten characters
    // and pass the minimum.
    const Case cases[] = {
        {[&] { return auth_verify_email(*st, "  tok en  "); }, "/auth/verify-email", R"({"token":"tok en"})"},
        {[&] { return auth_verify_email(*st, ""); }, "/auth/verify-email", R"({"token":""})"},
        {[&] { return auth_resend_verification(*st, " @ "); }, "/auth/verify-email/resend", R"({"email":"@"})"},
        {[&] { return auth_password_forgot(*st, " no-at-sign "); }, "/auth/password/forgot",
         R"({"email":"no-at-sign"})"},
        {[&] { return auth_password_reset(*st, " code ", " \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "); },
         "/auth/password/reset", R"({"new_password":" éééééééé ","token":"code"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.clear_log();
        auto r = c.call();
        ASSERT_TRUE(r) << r.error().debug();
        auto sent = only_request();
        EXPECT_EQ(sent.path(), c.path);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_FALSE(sent.header("Authorization"));  // although signed in
    }

    service.clear_log();
    // Only resend and reset check input locally, and these refusals must happen before any
    // request, which the nothing_sent check confirms.
    expect_error(auth_resend_verification(*st, "nobody"), Kind::invalid, "Enter a valid email address");
    expect_error(auth_password_reset(*st, "t", "123456789"), Kind::invalid,
                 "Use at least 10 characters for your password");
    expect_error(auth_password_reset(*st, "t", "\u00e9\u00e9\u00e9\u00e9\u00e9"), Kind::invalid,
                 "Use at least 10 characters for your password");
    EXPECT_TRUE(nothing_sent());

    // Service refusals come back mapped and unchanged.
    service.reply("POST", "/auth/password/reset", 400, R"({"code":"invalid_or_expired_token"})");
    auto refused = auth_password_reset(*st, "t", "0123456789");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::api);
    EXPECT_EQ(refused.error().code(), "invalid_or_expired_token");
    EXPECT_EQ(refused.error().display(), "This code is invalid or has expired - request a new one");
}

TEST_F(AuthCommands, CodesLoseSurroundingWhiteSpaceAndInnerSpacesOnly) {
    // clean_code trims white space at both ends, including tab, newline and U+3000, and removes
    // inner ASCII spaces only. An inner tab or no-break space stays, and input made only of spaces
    // becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {" 123 456 ", "123456"}, {"\t123 456\n", "123456"}, {"123\t456", "123\t456"},
        {"123\u00a0456", "123\u00a0456"}, {"   ", ""}, {"", ""}, {"\u3000 12 \u3000", "12"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(api::clean_code(in), out) << in;
}

TEST_F(AuthCommands, TwoFactorRequestsCarryTheBearerAndCleanedCodes) {
    // The verify answer carries only an unknown key, so recovery_codes must default to an empty
    // list rather than fail decoding.
    service.reply("POST", "/auth/2fa/verify", 200, R"({"unknown":1})");
    service.reply("POST", "/auth/2fa/disable", 204);
    auto verified = auth_2fa_verify(*st, " 123 456 ");
    ASSERT_TRUE(verified) << verified.error().debug();
    EXPECT_EQ(json::to_value(*verified), json::parse(R"({"recovery_codes":[]})").value());
    auto sent = only_request();
    EXPECT_EQ(sent.body, R"({"code":"123456"})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer acc-1");

    // The cleaned code goes out even when it is empty or keeps a tab; verify does no local check
    // on the code.
    const std::pair<const char*, const char*> verify_codes[] = {{"123\t456", R"({"code":"123\t456"})"},
                                                                {"", R"({"code":""})"}};
    for (auto [code, body] : verify_codes) {
        service.clear_log();
        ASSERT_TRUE(auth_2fa_verify(*st, code));
        EXPECT_EQ(only_request().body, body);
    }

    // Disable accepts both an empty 204 and a 200 with any body. The password "  " is sent
    // untrimmed, and an empty code is allowed.
    for (int status : {204, 200}) {
        service.reply("POST", "/auth/2fa/disable", status, status == 200 ? R"({"done":true})" : "");
        service.clear_log();
        EXPECT_TRUE(auth_2fa_disable(*st, "  ", ""));
        EXPECT_EQ(only_request().body, R"({"code":"","password":"  "})");
    }

    service.clear_log();
    // Only an empty password is refused locally, for both enable and disable, and neither refusal
    // sends a request.
    expect_error(auth_2fa_enable(*st, ""), Kind::invalid, "Enter your password to confirm");
    expect_error(auth_2fa_disable(*st, "", "123456"), Kind::invalid, "Enter your password to confirm");
    EXPECT_TRUE(nothing_sent());
}

TEST_F(AuthCommands, TwoFactorRefusalsWithStatus401DoNotRefreshTheSession) {
    const std::pair<const char*, const char*> refusals[] = {
        {"invalid_credentials", "Wrong email or password"},
        {"invalid_two_factor", "That code is not valid - try again or use a recovery code"},
    };
    // A 401 here means wrong credentials or a wrong code, not an expired session: only_request
    // proves exactly one call and no refresh or repeat.
    for (auto [code, sentence] : refusals) {
        service.reply("POST", "/auth/2fa/disable", 401, fmt::format(R"({{"code":"{}"}})", code));
        service.clear_log();
        auto r = auth_2fa_disable(*st, "pw", "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::api);
        EXPECT_EQ(r.error().display(), sentence);
        EXPECT_EQ(only_request().path(), "/auth/2fa/disable");  // no refresh, no repeat
    }
    const std::tuple<const char*, int, const char*> others[] = {
        {"no_pending_two_factor", 409, "Start the two-factor setup again"},
        {"two_factor_already_enabled", 409, "Two-factor authentication is already on"},
        {"two_factor_not_enabled", 409, "Two-factor authentication is not on"},
    };
    for (auto [code, status, sentence] : others) {
        service.reply("POST", "/auth/2fa/verify", status, fmt::format(R"({{"code":"{}"}})", code));
        expect_error(auth_2fa_verify(*st, "1"), Kind::api, sentence);
    }
    // The Retry-After header of 7 is carried into the rate_limited error as its retry_after value.
    service.reply("POST", "/auth/2fa/verify", 429, R"({"code":"rate_limited"})", {{"Retry-After", "7"}});
    auto limited = auth_2fa_verify(*st, "1");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind(), Kind::rate_limited);
    EXPECT_EQ(limited.error().retry_after(), 7u);
}

TEST_F(AuthCommands, EnrolmentAnswersTheLaunchersOwnQrCode) {
    const std::string url = "otpauth://totp/Qelm:Alex_Morgan?secret=KQ2SUPUWLT5BKRXR&issuer=Qelm";
    // Whatever the service sends for qr_svg (absent, null or a PNG data URL), the result carries
    // the launcher's own SVG data URL built from otpauth_url.
    for (const char* qr : {"", R"(,"qr_svg":null)", R"(,"qr_svg":"data:image/png;base64,AAAA")"}) {
        SCOPED_TRACE(qr);
        service.reply("POST", "/auth/2fa/enable", 200,
                      R"({"secret":"KQ4TGMRSNB2HEZLA","otpauth_url":")" + url + "\"" + qr + "}");
        service.clear_log();
        // A password of spaces passes the enable check, which refuses only an empty one, and it is
        // sent unchanged.
        auto setup = auth_2fa_enable(*st, "   ");
        ASSERT_TRUE(setup) << setup.error().debug();
        EXPECT_EQ(only_request().body, R"({"password":"   "})");
        EXPECT_EQ(setup->secret, "KQ2SUPUWLT5BKRXR");
        EXPECT_EQ(setup->otpauth_url, url);
        ASSERT_TRUE(setup->qr_svg);
        EXPECT_EQ(*setup->qr_svg, qr::svg_data_url(url));
    }
    // Decodes the launcher's image and checks both fill colours and that scanning it gives back
    // the same URL.
    auto svg = test::svg_of_data_url(*qr::svg_data_url(url)).value();
    EXPECT_NE(svg.find(R"(fill="#EAF6FF")"), std::string::npos);
    EXPECT_NE(svg.find(R"(fill="#0A0D14")"), std::string::npos);
    EXPECT_EQ(test::scan_qr_svg(svg), url);

    // Too long for any QR code: the service's picture (or none) stays.
    const std::string long_url = "otpauth://" + std::string(2400, '\xc3');
    service.route("POST", "/auth/2fa/enable", [&](const httplib::Request&, httplib::Response& res) {
        json::Value v = json::Value::object();
        v["secret"] = "S";
        v["otpauth_url"] = long_url;
        v["qr_svg"] = "theirs";
        answer(res, 200, json::write(v));
    });
    auto kept = auth_2fa_enable(*st, "pw");
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_EQ(kept->qr_svg, "theirs");

    // A missing otpauth_url, an empty 204 and a JSON array are all refused as malformed; the empty
    // body is paired with 204 by the ternary.
    for (const char* body : {R"({"secret":"S"})", "", R"([])"}) {
        service.reply("POST", "/auth/2fa/enable", body[0] ? 200 : 204, body);
        auto bad = auth_2fa_enable(*st, "pw");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().display().starts_with("malformed data: ")) << bad.error().display();
    }
}

TEST_F(AuthCommands, SessionListReadsEachEntryStrictly) {
    // Re-scripts the list answer and clears the log on each call, so only_request later sees just
    // the latest fetch.
    auto list_of = [&](std::string body, int status = 200) {
        service.reply("GET", "/auth/sessions", status, body);
        service.clear_log();
        return auth_sessions(*st);
    };
    auto empty = list_of("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Missing fields default to an empty kind, null times and user_agent, and current false.
    // ua_coarse fills user_agent, and unknown keys are dropped. Output keys follow the record's
    // field order rather than sorted order.
    auto list = list_of(R"([{"id":"a"},{"id":"b","kind":"web","ua_coarse":"Firefox","current":true,"extra":{}},
                            {"id":"c","user_agent":"UA","created_at":"t1","last_used_at":null,"expires_at":"t3"}])");
    ASSERT_TRUE(list) << list.error().debug();
    json::Value answered = json::to_value(*list);
    EXPECT_EQ(json::write(answered),
              R"([{"id":"a","kind":"","created_at":null,"last_used_at":null,"expires_at":null,"user_agent":null,"current":false},)"
              R"({"id":"b","kind":"web","created_at":null,"last_used_at":null,"expires_at":null,"user_agent":"Firefox","current":true},)"
              R"({"id":"c","kind":"","created_at":"t1","last_used_at":null,"expires_at":"t3","user_agent":"UA","current":false}])");
    EXPECT_EQ(only_request().header("Authorization"), "Bearer acc-1");

    // Refused: both user_agent and ua_coarse in one entry, an entry with no id, an object instead
    // of an array, and a non-object element.
    for (std::string bad : {R"([{"id":"a","user_agent":"x","ua_coarse":"y"}])", R"([{"kind":"web"}])",
                            R"({"sessions":[]})", R"([{"id":"a"},5])"}) {
        auto r = list_of(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().display().starts_with("malformed data: ")) << r.error().display();
    }
    EXPECT_FALSE(list_of("", 204));
}

TEST_F(AuthCommands, RevokingEncodesTheIdAsOneSegment) {
    // The id is percent-encoded as one path segment: slash becomes %2F and space %20, unreserved
    // characters stay, ä goes out as its two UTF-8 bytes, and an empty id leaves a trailing slash.
    const std::pair<const char*, const char*> ids[] = {
        {"a/b c", "/auth/sessions/a%2Fb%20c"}, {"", "/auth/sessions/"}, {"s_1.~-", "/auth/sessions/s_1.~-"},
        {"\u00e4", "/auth/sessions/%C3%A4"},
    };
    for (auto [id, target] : ids) {
        service.route("DELETE", target, [](const httplib::Request&, httplib::Response& res) { answer(res, 204, ""); });
        service.clear_log();
        EXPECT_TRUE(auth_session_revoke(*st, id)) << id;
        auto sent = only_request();
        EXPECT_EQ(sent.method, "DELETE");
        EXPECT_EQ(sent.target, target);
        EXPECT_TRUE(sent.body.empty());
    }
    // A 200 with a body is also accepted, and revoking a listed session leaves the client's own
    // session in place.
    service.route("DELETE", "/auth/sessions/x", [](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, R"({"ok":true})");
    });
    EXPECT_TRUE(auth_session_revoke(*st, "x"));
    EXPECT_TRUE(st->api->has_session());
}

}  // namespace
}  // namespace qelm::commands::auth
