#pragma once
// A launcher core whose service is a local fake, signed in with a session that needs no
// refresh, for tests of the account commands that do not touch the secret store.
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/json.hpp"
#include "state/state.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::test {

inline void answer(httplib::Response& res, int status, std::string body, std::string type = "application/json") {
    res.status = status;
    if (!body.empty()) res.set_content(std::move(body), type);
}

class ServiceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        st = app.start().value();
        st->api->put_session(api::StoredSession{"acc-1", "ref-1", 0});
    }
    // A sign-in starts the presence connection; it ends with the test.
    void TearDown() override { presence::stop(*st); }

    // What the commands sent, without the presence connection's handshakes.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> out;
        for (auto& r : service.requests())
            if (r.path() != "/ws") out.push_back(std::move(r));
        return out;
    }
    // The one request the service got; the test fails unless there was exactly one.
    LoggedRequest only_request() const {
        auto log = requests();
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? LoggedRequest{} : log.back();
    }
    bool nothing_sent() const { return requests().empty(); }

    FakeService service;
    TestApp app{{{"QELM_API_BASE", service.base()}}};
    std::shared_ptr<AppState> st;
};

// Checks an error's kind and its message (the player's sentence).
inline void expect_error(const AppError& e, AppError::Kind kind, std::string_view message) {
    EXPECT_EQ(e.kind(), kind) << e.debug();
    EXPECT_EQ(e.display(), message) << e.debug();
}
// The same for a call that must have failed.
template <class T>
void expect_error(const Result<T>& r, AppError::Kind kind, std::string_view message) {
    ASSERT_FALSE(r) << "succeeded where it should fail with: " << message;
    expect_error(r.error(), kind, message);
}

}  // namespace qelm::test
