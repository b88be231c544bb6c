// The WebSocket client's handshake against a local TLS server.
#include <gtest/gtest.h>

#include "platform/ws.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"
#include "support/ws_server.hpp"

namespace qelm::ws {
namespace {

// RFC 6455, 4.1: the answer may choose any one subprotocol the request offered, and none else.
TEST(WsHandshake, TheChosenSubprotocolMustBeOneOffered) {
    test::TempDir dir;
    test::TestCert cert{dir};
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        Headers offered;
        const char* chosen;
        bool opens;
    };
    const Row rows[] = {
        {"the first of a list", {{"Sec-WebSocket-Protocol", "one, two, three"}}, "one", true},
        {"the second of a list", {{"Sec-WebSocket-Protocol", "one, two, three"}}, "two", true},
        {"the last of a list", {{"Sec-WebSocket-Protocol", "one,two,three"}}, "three", true},
        {"one of two headers", {{"Sec-WebSocket-Protocol", "one"}, {"Sec-WebSocket-Protocol", "two"}}, "one", true},
        {"one never offered", {{"Sec-WebSocket-Protocol", "one, two, three"}}, "four", false},
        {"a part of an offered name", {{"Sec-WebSocket-Protocol", "one, two"}}, "tw", false},
        {"two offered names at once", {{"Sec-WebSocket-Protocol", "one, two"}}, "one, two", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::WsServer server(cert);
        server.answer_next_with_header("Sec-WebSocket-Protocol", row.chosen);
        auto opened = Connection::open({.url = server.url(), .headers = row.offered, .extra_ca_file = cert.cert()});
        EXPECT_EQ(opened.has_value(), row.opens) << (opened ? "" : opened.error().message);
        if (!row.opens && !opened) {
            EXPECT_EQ(opened.error().kind, OpenError::Kind::failed);
            EXPECT_EQ(opened.error().message, "the server chose a WebSocket subprotocol never offered");
        }
        // Every name offered went out.
        const auto handshakes = server.handshakes();
        ASSERT_EQ(handshakes.size(), 1u);
        std::string sent;
        for (const auto& [name, value] : handshakes[0].headers)
            if (name == "Sec-WebSocket-Protocol" || name == "sec-websocket-protocol")
                sent += (sent.empty() ? "" : ",") + value;
        std::string wanted;
        for (const auto& [name, value] : row.offered) wanted += (wanted.empty() ? "" : ",") + value;
        EXPECT_EQ(sent, wanted);
    }
}

}  // namespace
}  // namespace qelm::ws
