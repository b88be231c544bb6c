// The fake service's endless bodies end at their bound, so a client whose cap fails costs
// the test a moment and a clear failure, never the machine; and its answers start at once,
// whatever their routes hold.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <memory>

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

// A route's handler holds what it answers (a reply its whole body, 64 MiB in the cap tests):
// copied for each request, it held the answer's head back while the client's stall limit ran.
TEST(FakeServiceRoute, AnAnswerCopiesNothingItsHandlerHolds) {
    struct Counted {
        std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
        Counted() = default;
        Counted(const Counted& o) : copies(o.copies) { ++*copies; }
        Counted(Counted&&) = default;
        void operator()(const httplib::Request&, httplib::Response& res) const { res.status = 204; }
    };
    FakeService service;
    Counted handler;
    const auto copies = handler.copies;
    service.route("GET", "/counted", std::move(handler));
    const int when_routed = *copies;
    auto client = http::Client::create({.https_only = false}).value();
    for (int i = 0; i < 3; ++i) {
        auto r = client->send({.url = service.base() + "/counted"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
    }
    EXPECT_EQ(*copies, when_routed);
}

}  // namespace
}  // namespace qelm::test
