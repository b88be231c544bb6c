/*
 * Checks reading and writing of the account and token records and of the authenticated request
 * helpers. read_me parses the account answer into a Me, filling defaults and refusing bad input
 * strictly. serialize writes every field back, and parse_me applies the same reading to a whole
 * ApiResponse. session_from_tokens turns a token answer into a StoredSession, whose stored form
 * round-trips through read_text. The request tests run an ApiClient against a FakeService, first
 * with no session and then after put_session, to check refusal before sending, typed answers,
 * trailing data and which requests carry the bearer header.
 */
#include <gtest/gtest.h>

#include "systems/api/session.hpp"
#include "records/api/types/account.hpp"
#include "records/api/types/tokens.hpp"
#include "support/failure.hpp"
#include "support/fake_service.hpp"
#include "app/recording_handle.hpp"

namespace qelm::api {
namespace {

using types::Me;

// Reduces a read to "ok" or its error text, so the tables can search the text for a fragment.
std::string read_error(std::string_view text) {
    auto me = types::read_me(text);
    return me ? std::string("ok") : me.error();
}

// Only the three required members are given. presence_visible defaults to true and every other
// flag to false. serialize writes all fields in a fixed order, with null for each absent optional
// and an empty array under "minecraft".
TEST(MeRecord, DefaultsAndTheCompleteAnswer) {
    auto me = types::read_me(R"({"id":"u1","email":"a@example.com","display_name":"Alex"})");
    ASSERT_TRUE(me) << me.error();
    EXPECT_FALSE(me->email_verified);
    EXPECT_FALSE(me->two_factor_enabled);
    EXPECT_FALSE(me->over_16);
    EXPECT_TRUE(me->presence_visible);
    EXPECT_FALSE(me->presence_share_server);
    EXPECT_FALSE(me->early_supporter);
    EXPECT_TRUE(me->minecraft.empty());
    EXPECT_EQ(me->serialize(),
              R"({"id":"u1","email":"a@example.com","display_name":"Alex","email_verified":false,"pending_email":null,)"
              R"("two_factor_enabled":false,"over_16":false,"presence_visible":true,"presence_share_server":false,)"
              R"("created_at":null,"minecraft":[],"avatar_url":null,"avatar_url_small":null,"early_supporter":false})");
}

// The list is accepted under "minecraft_accounts" but always written as "minecraft". A missing
// linked_at reads as empty and is written as null.
TEST(MeRecord, LinkedAccountsUnderEitherName) {
    auto me = types::read_me(
        R"({"id":"u1","email":"e","display_name":"d","minecraft_accounts":[{"uuid":"abc","name":"Steve"}]})");
    ASSERT_TRUE(me) << me.error();
    ASSERT_EQ(me->minecraft.size(), 1u);
    EXPECT_FALSE(me->minecraft[0].linked_at);
    std::string written = me->serialize();
    EXPECT_NE(written.find(R"("minecraft":[{"uuid":"abc","name":"Steve","linked_at":null}])"), std::string::npos);
    EXPECT_EQ(written.find("minecraft_accounts"), std::string::npos);
    // A null list reads as an empty list, while a null presence_visible is refused in the table
    // below.
    auto null_list = types::read_me(R"({"id":"u1","email":"e","display_name":"d","minecraft":null})");
    ASSERT_TRUE(null_list);
    EXPECT_TRUE(null_list->minecraft.empty());
}

// Each refusal is matched on a fragment of the error text, because the full messages also carry
// positions. Both list names count as one field, so giving both names, or the alias twice, is
// reported as a duplicate `minecraft`.
TEST(MeRecord, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "missing field `id`"},
        {R"({"id":"u","display_name":"d"})", "missing field `email`"},
        {R"({"id":"u","email":"e","display_name":"d","presence_visible":null})", "expected a boolean"},
        {R"({"id":"u","email":"e","display_name":"d","minecraft":[],"minecraft_accounts":[]})",
         "duplicate field `minecraft`"},
        {R"({"id":"u","email":"e","display_name":"d","minecraft_accounts":[],"minecraft_accounts":[]})",
         "duplicate field `minecraft`"},
        {R"({"id":"u","email":"e","display_name":"d"} {})", "line 1"},
        {R"({"id":1,"email":"e","display_name":"d"})", "invalid type"},
        {R"([ "u","e","d" ])", "invalid type"},
        {"null", "invalid type"},
    };
    for (auto [text, needle] : cases) {
        std::string e = read_error(text);
        EXPECT_NE(e.find(needle), std::string::npos) << text << " -> " << e;
    }
    // Unknown members are skipped whatever they hold; a final line feed is white space.
    EXPECT_EQ(read_error(
                  "{\"id\":\"u\",\"email\":\"e\",\"display_name\":\"d\",\"x\":[1],\"y\":{\"z\":null},\"w\":null}\n"),
              "ok");
}

// Both a 204 and an empty 200 fail as internal "malformed data", because parse_me needs a record
// in the body.
TEST(MeRecord, EmptyAnswersAreMalformed) {
    for (const ApiResponse& r : {ApiResponse{204, {}, ""}, ApiResponse{200, {}, ""}}) {
        auto me = types::parse_me(r);
        ASSERT_FALSE(me);
        EXPECT_EQ(me.error().kind(), AppError::Kind::internal);
        EXPECT_TRUE(me.error().text().starts_with("malformed data: ")) << me.error().text();
    }
}

// expires_at is now plus expires_in, so 1000 + 3600 gives 4600. Zero, negative or missing
// expires_in gives 0. An explicit null fails the read, and a duplicate field is reported with its
// line and column.
TEST(Tokens, SessionsFromTokenAnswers) {
    auto read = [](std::string_view text) { return json::read_text<TokenResp>(text); };
    auto s = session_from_tokens(*read(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"x":1})"), 1000);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (StoredSession{"a", "r", 4600}));
    for (const char* no_expiry :
         {R"({"access_token":"a","refresh_token":"r","expires_in":0})",
          R"({"access_token":"a","refresh_token":"r","expires_in":-5})", R"({"access_token":"a","refresh_token":"r"})"})
        EXPECT_EQ(session_from_tokens(*read(no_expiry), 1000)->expires_at, 0u) << no_expiry;
    EXPECT_FALSE(read(R"({"access_token":"a","refresh_token":"r","expires_in":null})"));
    EXPECT_EQ(test::error_of(read(R"({"access_token":"a","access_token":"b"})")),
              AppError::internal("malformed data: duplicate field `access_token` at line 1 column 38"));
    // A null access_token passes the read but is refused by session_from_tokens with its own
    // sentence.
    auto missing = session_from_tokens(*read(R"({"access_token":null,"refresh_token":"r"})"), 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the server returned no session tokens");
}

// The stored form needs a non-negative expires_at and skips unknown members, so serialize followed
// by read_text gives back an equal session.
TEST(Tokens, StoredFormRoundTrips) {
    StoredSession s{"acc", "ref", 1'700'000'000};
    EXPECT_EQ(s.serialize(), R"({"access_token":"acc","refresh_token":"ref","expires_at":1700000000})");
    EXPECT_EQ(json::read_text<StoredSession>(s.serialize()).value(), s);
    EXPECT_FALSE(json::read_text<StoredSession>(R"({"access_token":"a","refresh_token":"r"})"));
    EXPECT_FALSE(json::read_text<StoredSession>(R"({"access_token":"a","refresh_token":"r","expires_at":-1})"));
    EXPECT_TRUE(json::read_text<StoredSession>(R"({"access_token":"a","refresh_token":"r","expires_at":0,"more":1})"));
}

// Every byte except ASCII letters, digits and -._~ becomes %XX with uppercase hex. A two-byte
// UTF-8 character becomes two escapes, and '/' is escaped so that a value stays one path segment.
TEST(PathSegments, EncodeEveryByteButTheUnreserved) {
    const std::pair<const char*, const char*> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"é", "%C3%A9"},
        {"#", "%23"},
        {"%", "%25"},
        {"", ""},
        {"?&=+", "%3F%26%3D%2B"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(AuthedRequests, ValuesAndTypedAnswers) {
    test::FakeService service;
    auto client = ApiClient::create(std::make_shared<app::RecordingHandle>(), service.base(), false).value();
    // A 204 answer has no body at all, unlike the 200 answers below.
    service.reply("GET", "/nothing", 204);
    service.reply("GET", "/true", 200, " true\n");
    service.reply("GET", "/two", 200, "{} more");
    service.reply("GET", "/obj", 200, R"({"b":1,"a":{"d":2,"c":3}})");
    service.reply("GET", "/me", 200, R"({"id":"u","email":"e","display_name":"d"})");

    // No session: refused before anything is sent.
    auto refused = request_value(*client, "GET", "/true");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::unauthorized);
    EXPECT_TRUE(service.requests().empty());

    client->put_session(StoredSession{"tok", "ref", 0});
    EXPECT_EQ(request_value(*client, "GET", "/nothing").value(), nullptr);
    EXPECT_EQ(request_value(*client, "GET", "/true").value(), true);
    auto two = request_value(*client, "GET", "/two");
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().text().starts_with("malformed data: "));
    // json::write sorts keys at every depth, so the nested object comes back as "c" then "d".
    EXPECT_EQ(json::write(request_value(*client, "GET", "/obj").value()), R"({"a":{"c":3,"d":2},"b":1})");
    EXPECT_EQ(request_me(*client, "GET", "/me").value().id, "u");
    EXPECT_EQ(request_json<Me>(*client, "GET", "/me").value().display_name, "d");
    auto empty_record = request_json<Me>(*client, "GET", "/nothing");
    ASSERT_FALSE(empty_record);
    EXPECT_TRUE(empty_record.error().text().starts_with("malformed data: "));
    // The public form never sends the token, even while signed in.
    EXPECT_EQ(request_public<Me>(*client, "GET", "/me").value().email, "e");
    // back() is the last request, made by the public call without a token. front() is the first
    // request sent after put_session, which carried the stored token.
    EXPECT_FALSE(service.requests().back().header("Authorization"));
    EXPECT_EQ(service.requests().front().header("Authorization"), "Bearer tok");
}

// The answer's value must be all there is but white space: a NUL byte does not end it.
TEST(AuthedRequests, AnythingButWhiteSpaceAfterTheAnswersValueIsMalformed) {
    using namespace std::string_view_literals;
    test::FakeService service;
    auto client = ApiClient::create(std::make_shared<app::RecordingHandle>(), service.base(), false).value();
    client->put_session(StoredSession{"tok", "ref", 0});
    const std::string me = R"({"id":"u","email":"e","display_name":"d"})";
    // Trailing space, CR, LF and tab are accepted after the value.
    service.reply("GET", "/fine", 200, me + " \r\n\t");
    EXPECT_EQ(request_json<Me>(*client, "GET", "/fine").value().id, "u");
    // The sv literals keep the embedded NUL bytes, whereas a plain char pointer would end each
    // string at the first NUL.
    for (std::string_view after : {"\0x"sv, "\0"sv, "\n\0 "sv, " x"sv}) {
        SCOPED_TRACE(testing::PrintToString(std::string(after)));
        // std::string(after) copies the NUL bytes too, so the body really contains them.
        service.reply("GET", "/me", 200, me + std::string(after));
        auto value = request_value(*client, "GET", "/me");
        ASSERT_FALSE(value);
        EXPECT_TRUE(value.error().text().starts_with("malformed data: ")) << value.error().text();
        // The typed path must refuse the same bodies, with the internal kind.
        auto record = request_json<Me>(*client, "GET", "/me");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().kind(), AppError::Kind::internal);
    }
}

}  // namespace
}  // namespace qelm::api
