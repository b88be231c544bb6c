// The fake service's endless bodies end at their bound, so a client whose cap fails costs
// the test a moment and a clear failure, never the machine.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "support/fake_service.hpp"

namespace qelm::test {
namespace {

TEST(FakeServiceFlood, AClientPastTheBoundIsCutOffAndTheTestFails) {
    FakeService service;
    service.flood("GET", "/endless", std::nullopt, 1 << 20);
    service.flood("GET", "/announced", std::uint64_t{32} << 20, 1 << 20);
    auto client = http::Client::create({.https_only = false}).value();
    for (const char* path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        // A cap far past the bound plays a client whose cap does not hold.
        const http::Request request{.url = service.base() + path, .max_body_bytes = std::uint64_t{64} << 20};
        const std::string said = std::string("bytes of the endless body of GET ") + path + " without refusing it";
        std::optional<std::expected<http::Response, http::Error>> r;
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(r = client->send(request), said);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << "a cut-off body passed for a whole one";
    }
}

}  // namespace
}  // namespace qelm::test
