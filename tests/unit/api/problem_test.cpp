/*
 * Checks how failed HTTP answers become AppError values. map_problem takes a status, the headers,
 * the body and whether a bearer token was sent, and yields a kind, a status, a code and a sentence
 * for the user. map_transport_error does the same for failures below HTTP. A single table drives
 * most of the map_problem checks, and each row compares only the fields its kind defines. The mock
 * checks build a problem document with problem_from_mock_error and feed it back through
 * map_problem, so the mock and the client are held to the same format.
 */
#include <gtest/gtest.h>

#include "systems/api/client.hpp"
#include "systems/api/mock/mock.hpp"
#include "systems/api/problem.hpp"

namespace qelm::api {
namespace {

// One table row holds the inputs to map_problem and then the expected result. The expected fields
// after kind have defaults, so rows for unauthorized, two_factor_required or rate-limited results
// can stop at the kind.
struct Case {
    const char* what;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whether the request carried a bearer token. With it, an invalid_token, missing_token or
    // empty 401 reads as unauthorized. Without it, the same 401 stays an api error whose sentence
    // depends on the code.
    bool bearer;
    // expected
    AppError::Kind kind;
    // A status outside the HTTP range is reported as 500. For example, the rows for status 0 and
    // status 1000 both expect 500 with the server-problem sentence.
    std::uint16_t api_status = 0;
    std::string code = {};
    std::string message = {};
    // This field is only compared for rate-limited rows. It stays empty when Retry-After is a date
    // or does not fit in 64 bits.
    std::optional<std::uint64_t> retry_after = std::nullopt;
};

// The rows fix the order of precedence. A two_factor_required code wins over any status. A known
// code picks its own sentence. An unknown code still lets detail (then message) through, but not
// title. A body that is not exactly one object, or that has a null code, a null status or a status
// past 65535, is dropped as a whole, and only the status sentence is left.
TEST(MapProblem, KindsCodesAndSentences) {
    using K = AppError::Kind;
    const Case cases[] = {
        {"refused token with a bearer", 401, {}, R"({"code":"invalid_token"})", true, K::unauthorized},
        {"refused token on a public request", 401, {}, R"({"code":"invalid_token"})", false, K::api, 401,
         "invalid_token", "Your session has expired - please sign in again"},
        {"empty 401 to a public request", 401, {}, "", false, K::api, 401, "", "Wrong email or password"},
        {"empty 401 with a bearer", 401, {}, "", true, K::unauthorized},
        {"missing token with a bearer", 401, {}, R"({"code":"missing_token"})", true, K::unauthorized},
        {"wrong credentials with a bearer", 401, {}, R"({"code":"invalid_credentials"})", true, K::api, 401,
         "invalid_credentials", "Wrong email or password"},
        {"rate limit with seconds", 429, {{"Retry-After", " 30 "}}, "", false, K::rate_limited, 0, "", "", 30},
        {"rate limit with a plus sign", 429, {{"retry-after", "+7"}}, "", false, K::rate_limited, 0, "", "", 7},
        {"rate limit with a date", 429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "", false, K::rate_limited},
        {"rate limit past u64", 429, {{"retry-after", "18446744073709551616"}}, "", false, K::rate_limited},
        {"two-factor beats the status", 429, {}, R"({"code":"two_factor_required"})", false, K::two_factor_required},
        {"two-factor on 401 with a bearer", 401, {}, R"({"code":"two_factor_required"})", true, K::two_factor_required},
        {"revision conflict with an integer", 409, {}, R"({"code":"revision_conflict","current_rev":7})", true, K::api,
         409, "revision_conflict", "Changed on another device (current revision 7)"},
        {"revision conflict with a fraction", 409, {}, R"({"code":"revision_conflict","current_rev":7.5})", true, K::api,
         409, "revision_conflict", "Changed on another device"},
        {"revision conflict with a negative", 409, {}, R"({"code":"revision_conflict","current_rev":-3})", true, K::api,
         409, "revision_conflict", "Changed on another device (current revision -3)"},
        {"revision conflict past i64", 409, {}, R"({"code":"revision_conflict","current_rev":9223372036854775808})",
         true, K::api, 409, "revision_conflict", "Changed on another device"},
        {"code under error", 400, {}, R"({"error":"email_taken"})", false, K::api, 400, "email_taken",
         "That email address is already in use"},
        {"detail under message", 503, {}, R"({"message":"Down for maintenance"})", false, K::api, 503, "",
         "Down for maintenance"},
        {"title without a code", 410, {}, R"({"title":"Gone away"})", false, K::api, 410, "", "Gone away"},
        {"title with an unknown code", 410, {}, R"({"title":"Gone away","code":"moved"})", false, K::api, 410, "moved",
         "Request failed (410)"},
        {"detail with an unknown code", 400, {}, R"({"code":"avatar_too_small","detail":"too small"})", false, K::api,
         400, "avatar_too_small", "too small"},
        {"empty detail falls through", 404, {}, R"({"detail":""})", false, K::api, 404, "", "Not found"},
        {"status 1000", 1000, {}, "", false, K::api, 500, "", "The Qelm servers had a problem - try again shortly"},
        {"status 0", 0, {}, "", false, K::api, 500, "", "The Qelm servers had a problem - try again shortly"},
        {"403", 403, {}, "", false, K::api, 403, "", "You don't have permission to do that"},
        {"409", 409, {}, "", false, K::api, 409, "", "That already exists"},
        {"402", 402, {}, "", false, K::api, 402, "", "Request failed (402)"},
        {"302", 302, {}, "", false, K::api, 302, "", "Request failed (302)"},
        {"599", 599, {}, "", false, K::api, 599, "", "The Qelm servers had a problem - try again shortly"},
        {"array body", 400, {}, R"([{"code":"email_taken"}])", false, K::api, 400, "", "Request failed (400)"},
        {"null body", 400, {}, "null", false, K::api, 400, "", "Request failed (400)"},
        {"object then text", 400, {}, R"({"code":"email_taken"} x)", false, K::api, 400, "", "Request failed (400)"},
        {"null code empties the problem", 400, {}, R"({"code":null,"detail":"ignored"})", false, K::api, 400, "",
         "Request failed (400)"},
        {"null status empties the problem", 400, {}, R"({"status":null,"code":"email_taken"})", false, K::api, 400, "",
         "Request failed (400)"},
        {"status past u16 empties the problem", 400, {}, R"({"status":70000,"code":"email_taken"})", false, K::api, 400,
         "", "Request failed (400)"},
        {"null detail reads as absent", 400, {}, R"({"code":"nope","detail":null,"message":"from message"})", false,
         K::api, 400, "nope", "from message"},
        {"white space before the object", 400, {}, " \n\t{\"code\":\"invalid_code\"}\r\n", false, K::api, 400,
         "invalid_code", "That code is not valid"},
    };
    for (const Case& c : cases) {
        // One test body checks every row, so SCOPED_TRACE adds the row's name to any failure
        // message.
        SCOPED_TRACE(c.what);
        AppError e = map_problem(c.status, c.headers, c.body, c.bearer);
        // ASSERT_EQ returns from the whole test, so a wrong kind stops the later rows. debug()
        // shows what was produced instead.
        ASSERT_EQ(e.kind(), c.kind) << e.debug();
        // Status, code and text are only checked for the api kind. The other kinds do not carry
        // them in these rows.
        if (c.kind == K::api) {
            EXPECT_EQ(e.status(), c.api_status);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.text(), c.message);
        }
        // Retry-After is trimmed and may start with a plus sign. For example, " 30 " gives 30 and
        // "+7" gives 7.
        if (c.kind == K::rate_limited) {
            EXPECT_EQ(e.retry_after(), c.retry_after);
        }
    }
}

// The mock error becomes an application/problem+json answer. Its body keys are written in
// alphabetical order and its type is always about:blank. A 401 also gets a www-authenticate:
// Bearer header.
TEST(MockProblem, DocumentAndHeadersFollowTheStatus) {
    auto e = mock::error(401, "missing_token");
    auto a = problem_from_mock_error(e);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.headers, (Headers{{"content-type", "application/problem+json"}, {"www-authenticate", "Bearer"}}));
    EXPECT_EQ(a.body, R"({"code":"missing_token","status":401,"title":"Unauthorized","type":"about:blank"})");

    auto limited = mock::error(429, "rate_limited", "slow down");
    // retry_after is set after mock::error returns, which shows that the header is built from the
    // field at conversion time.
    limited.retry_after = 30;
    a = problem_from_mock_error(limited);
    EXPECT_EQ(a.headers, (Headers{{"content-type", "application/problem+json"}, {"retry-after", "30"}}));
    EXPECT_EQ(a.body, R"({"code":"rate_limited","detail":"slow down","status":429,"title":"Too many requests","type":"about:blank"})");

    // Members of `extra` join the document and win over the standard ones.
    auto conflict = mock::error(402, "revision_conflict");
    // extra adds current_rev and replaces the title that the 402 status would have given, which is
    // the 500 title shown below.
    conflict.extra = json::parse(R"({"current_rev":4,"title":"Changed"})").value();
    a = problem_from_mock_error(conflict);
    EXPECT_EQ(a.body, R"({"code":"revision_conflict","current_rev":4,"status":402,"title":"Changed","type":"about:blank"})");
    // A status without a title of its own, such as 402, falls back to the same title as 500.
    EXPECT_EQ(problem_title(402), "Internal server error");
    EXPECT_EQ(problem_title(500), "Internal server error");

    // And the client reads it back like a service answer.
    AppError mapped = map_problem(a.status, a.headers, a.body, true);
    EXPECT_EQ(mapped.text(), "Changed on another device (current revision 4)");
}

// The delay is chosen by plain string prefixes of the path, query included. "/news?limit=12" and
// "/newsletter" match as "/news", and "/auth/logins" matches as "/auth/login". "/me/cosmetics" and
// "?/news" match nothing and get 140 ms.
TEST(MockLatency, PlainPrefixesOfThePathWithItsQuery) {
    using std::chrono::milliseconds;
    const std::pair<const char*, int> cases[] = {
        {"/health", 140},        {"/newsletter", 320}, {"/news?limit=12", 320}, {"/mods/zoom/versions", 320},
        {"/cosmetics", 320},     {"/me/cosmetics", 140}, {"/auth/login", 450}, {"/auth/login-anything", 450},
        {"/auth/register", 450}, {"/auth/refresh", 140}, {"/auth/logins", 450}, {"?/news", 140},
    };
    for (auto [path, ms] : cases) EXPECT_EQ(mock_latency(path), milliseconds(ms)) << path;
}

// Decode, timeout and connect errors each get a fixed text, and only decode appends the
// transport's detail. Any other transport kind becomes a network error that carries the
// transport's message unchanged.
TEST(TransportErrors, MapToTheSharedTexts) {
    EXPECT_EQ(map_transport_error({http::Error::Kind::decode, "bad gzip"}).display(),
              "unexpected response from server: bad gzip");
    EXPECT_EQ(map_transport_error({http::Error::Kind::timeout, "Operation timed out after 20001 ms"}).display(),
              "Can't reach the Qelm servers (timed out)");
    EXPECT_EQ(map_transport_error({http::Error::Kind::connect, "Failed to connect"}).display(),
              "Can't reach the Qelm servers (connection failed)");
    AppError other = map_transport_error({http::Error::Kind::other, "Recv failure: Connection reset by peer"});
    EXPECT_EQ(other.kind(), AppError::Kind::network);
    EXPECT_EQ(other.text(), "Recv failure: Connection reset by peer");
}

}  // namespace
}  // namespace qelm::api
