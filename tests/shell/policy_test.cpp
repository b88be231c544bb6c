/*
 * Tests for the shell's page policy. The Content-Security-Policy string is built from the
 * configured service addresses, and web_origin normalises URLs into origins. Two verdicts decide
 * whether a URI may load in a frame or take the app elsewhere. Addresses able to add directives
 * are dropped rather than quoted.
 */
#include "shell/policy.hpp"

#include <gtest/gtest.h>

namespace qelm::shell {
namespace {

// Fills only the two service URLs and the domain used for the cdn host; other fields keep their
// defaults.
PolicyInputs service(std::string api, std::string web, std::string domain = "qelm.example") {
    PolicyInputs in;
    in.api_base = std::move(api);
    in.web_base = std::move(web);
    in.domain = std::move(domain);
    return in;
}

TEST(Policy, BuiltFromTheConfiguredService) {
    // connect-src names the fixed texture host, "cdn." plus the domain, and the API origin without
    // its path. Frames may load any https page, while media and objects are blocked.
    auto csp = content_security_policy(service("https://api.qelm.example/v1", "https://qelm.example"));
    EXPECT_EQ(csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: https:; font-src 'self' data:; "
              "connect-src 'self' ipc: https://textures.minecraft.net https://cdn.qelm.example "
              "https://api.qelm.example; frame-src https:; media-src 'none'; object-src 'none'; "
              "base-uri 'self'; form-action 'none'");
}

TEST(Policy, AServiceOverPlainHttpIsNamedForConnectsAndPictures) {
    // Over plain http the origins keep their ports and lose trailing slashes. API and web origins
    // both join img-src, which https: alone would not cover.
    auto csp = content_security_policy(service("http://127.0.0.1:8123/v1", "http://127.0.0.1:8124/", "127.0.0.1"));
    EXPECT_NE(csp.find("connect-src 'self' ipc: https://textures.minecraft.net https://cdn.127.0.0.1 "
                       "http://127.0.0.1:8123;"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("img-src 'self' data: blob: https: http://127.0.0.1:8123 http://127.0.0.1:8124;"),
              std::string::npos)
        << csp;
}

TEST(Policy, ThePlayerCountHostIsNamedOnceForConnects) {
    auto in = service("https://api.other.example/v1", "https://qelm.example");
    // A separate player-count origin is appended after the API origin. When it is malformed, it is
    // left out and the API origin still appears just once.
    in.player_count_origin = "https://api.qelm.example";
    auto csp = content_security_policy(in);
    EXPECT_NE(csp.find("https://api.other.example https://api.qelm.example; frame-src"), std::string::npos) << csp;
    in.api_base = "https://api.qelm.example/v1";
    in.player_count_origin = "https://api.qelm.example; script-src *";
    csp = content_security_policy(in);
    EXPECT_NE(csp.find("cdn.qelm.example https://api.qelm.example; frame-src"), std::string::npos) << csp;
}

TEST(Policy, AddressesThatWouldAddDirectivesAreLeftOut) {
    // Each address holds a semicolon, space or quote, so none becomes a source. connect-src keeps
    // only its fixed entries, and no extra script-src appears.
    auto csp = content_security_policy(
        service("https://api.example; script-src *", "https://x.example'", "evil.example; script-src *"));
    EXPECT_EQ(csp.find("script-src *"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ipc: https://textures.minecraft.net; "), std::string::npos) << csp;
}

TEST(Policy, WebOrigins) {
    // Origins are lowercased, default ports 443 and 80 are dropped, and path and query are cut,
    // while IPv6 brackets are kept. Credentials, empty or out-of-range ports, spaces, other
    // schemes, missing hosts and scheme-less text give nullopt.
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://api.qelm.example/v1", "https://api.qelm.example"},
        {"HTTPS://API.Qelm.Example", "https://api.qelm.example"},
        {"https://api.qelm.example:443/v1", "https://api.qelm.example"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://127.0.0.1:8080?x", "http://127.0.0.1:8080"},
        {"http://[::1]:9000/v1", "http://[::1]:9000"},
        {"https://user:pw@host.example/", std::nullopt},
        {"https://host.example:99999/", std::nullopt},
        {"https://host.example:/", std::nullopt},
        {"https://ho st.example/", std::nullopt},
        {"ftp://host.example/", std::nullopt},
        {"https:///path", std::nullopt},
        {"api.qelm.example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web_origin(c.url), c.origin) << c.url;
}

TEST(Policy, AppAddresses) {
    // Only the exact host localhost with no port counts; a path or query after it is fine.
    EXPECT_TRUE(is_app_url("qelm://localhost"));
    EXPECT_TRUE(is_app_url("qelm://localhost/index.html"));
    EXPECT_TRUE(is_app_url("qelm://localhost?x"));
    EXPECT_FALSE(is_app_url("qelm://localhost.evil/index.html"));
    EXPECT_FALSE(is_app_url("qelm://localhost:8080/"));
    EXPECT_FALSE(is_app_url("qelm://other/"));
    EXPECT_FALSE(is_app_url("https://localhost/"));
}

TEST(Policy, Navigations) {
    using V = NavigationVerdict;
    // The app, about:blank, about:srcdoc and https pages may load in a frame, but leaving the app
    // goes external only for https with a gesture. Plain http opens externally only on a gesture.
    // file, javascript, ipc and data URIs are refused in both cases.
    struct Case {
        const char* uri;
        bool gesture;
        V frame, leave;
    } cases[] = {
        {"qelm://localhost/index.html", false, V::allow, V::refuse},
        {"about:blank", false, V::allow, V::refuse},
        {"about:srcdoc", false, V::allow, V::refuse},
        {"https://ads.example/slot", false, V::allow, V::refuse},
        {"https://ads.example/slot", true, V::allow, V::external},
        {"http://example.org/", true, V::external, V::external},
        {"http://example.org/", false, V::refuse, V::refuse},
        {"file:///etc/passwd", true, V::refuse, V::refuse},
        {"javascript:alert(1)", true, V::refuse, V::refuse},
        {"ipc://localhost/app_info", true, V::refuse, V::refuse},
        {"data:text/html,hi", true, V::refuse, V::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigation_verdict(c.uri, c.gesture), c.frame) << c.uri << " gesture " << c.gesture;
        EXPECT_EQ(leave_app_verdict(c.uri, c.gesture), c.leave) << c.uri << " gesture " << c.gesture;
    }
}

}  // namespace
}  // namespace qelm::shell
