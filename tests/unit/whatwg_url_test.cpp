#include <gtest/gtest.h>

#include "platform/whatwg_url.hpp"

namespace qelm {
namespace {

struct Case {
    const char* input;
    const char* href;  // null: the parse fails
    const char* error = "";
};

TEST(WhatwgUrl, NormalisesSpecialUrlsTheWayBrowsersDo) {
    const Case cases[] = {
        {"HTTPS://Example.COM/Path", "https://example.com/Path"},
        {"https:example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"  https://example.com:443/a/./b/../c  ", "https://example.com/a/c"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"https://ex\tam\nple.com/", "https://example.com/"},
        {"https://example.com/a/%2e%2E/b/.", "https://example.com/b/"},
        {"https://example.com/sp ace?q=a b&c='d'#frag ment", "https://example.com/sp%20ace?q=a%20b&c=%27d%27#frag%20ment"},
        {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
        {"https://a@b@example.com/", "https://a%40b@example.com/"},
        {"https://bücher.example/ä", "https://xn--bcher-kva.example/%C3%A4"},
        {"https://EXAMPLE.com./", "https://example.com./"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/"},
        {"https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"http://example.com:80/", "http://example.com/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"", nullptr, "relative URL without a base"},
        {"/relative/path", nullptr, "relative URL without a base"},
        {"example.com", nullptr, "relative URL without a base"},
        {"https://", nullptr, "empty host"},
        {"https://user@/", nullptr, "empty host"},
        {"https://exa mple.com/", nullptr, "invalid domain character"},
        {"https://example.com:99999/", nullptr, "invalid port number"},
        {"https://example.com:8x/", nullptr, "invalid port number"},
        {"https://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"https://[1::2::3]/", nullptr, "invalid IPv6 address"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://xn--a.example/", nullptr, "invalid international domain name"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto u = whatwg::parse(c.input, &error);
        if (c.href) {
            ASSERT_TRUE(u.has_value()) << c.input << ": " << error;
            EXPECT_EQ(u->href(), c.href) << c.input;
        } else {
            EXPECT_FALSE(u.has_value()) << c.input << " gave " << (u ? u->href() : "");
            EXPECT_EQ(error, c.error) << c.input;
        }
    }
}

TEST(WhatwgUrl, SplitsTheParts) {
    auto u = whatwg::parse("HTTPS://u:p@Host.example:8443/a/b?x=1#y");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_TRUE(u->special);
    EXPECT_EQ(u->username, "u");
    EXPECT_EQ(u->password, "p");
    EXPECT_EQ(u->host, "host.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "y");
    auto mail = whatwg::parse("MailTo:x@y");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_FALSE(mail->special);
}

}  // namespace
}  // namespace qelm
