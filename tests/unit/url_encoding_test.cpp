#include <gtest/gtest.h>

#include "platform/url_encoding.hpp"

namespace qelm::url {
namespace {

TEST(UrlEncoding, HexDigits) {
    EXPECT_EQ(hex_value('0'), 0);
    EXPECT_EQ(hex_value('9'), 9);
    EXPECT_EQ(hex_value('a'), 10);
    EXPECT_EQ(hex_value('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

TEST(UrlEncoding, PercentAndFormDecoding) {
    using namespace std::string_literals;
    struct Case {
        std::string in, percent, form;
    };
    const Case cases[] = {
        {"/a%20b/%E2%9C%93", "/a b/\xE2\x9C\x93", "/a b/\xE2\x9C\x93"},
        {"/100%", "/100%", "/100%"},
        {"/%zz%4", "/%zz%4", "/%zz%4"},
        {"a+b%2B%2b", "a+b++", "a b++"},
        {"%ff%00x", "\xff\0x"s, "\xff\0x"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode(c.in), c.percent);
        EXPECT_EQ(form_decode(c.in), c.form);
    }
}

TEST(UrlEncoding, FormEncodingAsBrowsersWriteIt) {
    EXPECT_EQ(form_encode({{"scope", "XboxLive.signin offline_access"}, {"k*-._~", "a/b=c&é"}}),
              "scope=XboxLive.signin+offline_access&k*-._%7E=a%2Fb%3Dc%26%C3%A9");
    EXPECT_EQ(form_encode({}), "");
    FormPairs pairs = {{"a b", "x+y"}, {"", ""}};
    EXPECT_EQ(form_decode(form_encode(pairs)), "a b=x+y&=");
}

TEST(UrlEncoding, QueryPairs) {
    using Pairs = std::map<std::string, std::string>;
    struct Case {
        std::string in;
        Pairs out;
    };
    const Case cases[] = {
        {"", {}},
        {"code=a%2Fb+c&state=s", {{"code", "a/b c"}, {"state", "s"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag&=x", {{"flag", ""}, {"", "x"}}},
        {"k=1&k=2", {{"k", "2"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"n=%ff%C3%A9", {{"n", "\xEF\xBF\xBD\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_query(c.in), c.out);
    }
}

}  // namespace
}  // namespace qelm::url
