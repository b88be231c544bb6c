// Without a usable secret store the session commands say so; nobody is signed out by it.
#include "commands/auth.hpp"
#include "systems/api/session.hpp"
#include "unit/commands/service_fixture.hpp"
#include "workflows/presence/presence.hpp"

namespace qelm::commands {
namespace {

using Kind = AppError::Kind;

// Runs the session commands with no usable store; TearDown stops presence so a task a test started
// does not outlive the state it was given.
class UnusableStore : public test::ServiceCommands {
protected:
    void TearDown() override { presence::stop(*st); }
};

TEST_F(UnusableStore, RestoreReportsTheStoreInsteadOfSigningOut) {
    auto r = auth::auth_restore(*st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::keychain);
    EXPECT_TRUE(r.error().display().starts_with("Keychain: ")) << r.error().display();
    EXPECT_TRUE(nothing_sent());
    // Restore fails at the store before any request goes out, so the session held in memory is
    // neither cleared nor replaced.
    EXPECT_TRUE(st->api->has_session());  // what memory held stays
}

TEST_F(UnusableStore, SignInThatCannotKeepTheSessionChangesNothing) {
    service.reply("POST", "/auth/login", 200,
                  R"({"user":{"id":"u","email":"e","display_name":"d"},"access_token":"new","refresh_token":"r"})");
    auto r = auth::auth_login(*st, "a@x", "pw", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::keychain);
    // The login answer carried "new", but memory still holds the fixture's "acc-1": a session the
    // store cannot keep is not taken into memory, and presence is not left running.
    EXPECT_EQ(st->api->session()->access_token, "acc-1");
    EXPECT_FALSE(presence::current_task(*st));
}

TEST_F(UnusableStore, SignOutStopsPresenceButKeepsTheSessionItCannotDelete) {
    service.reply("POST", "/auth/logout", 204);
    presence::start(st->handle, *st);
    auto r = auth::auth_logout(*st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::keychain);
    EXPECT_FALSE(presence::current_task(*st));
    EXPECT_TRUE(st->api->has_session());
    // Exactly one logout reaches the service and presence stops, yet the error is reported and the
    // in-memory session kept because its stored entry could not be deleted.
    EXPECT_EQ(service.count("POST", "/auth/logout"), 1u);
}

}  // namespace
}  // namespace qelm::commands
