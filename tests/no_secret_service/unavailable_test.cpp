/*
 * Checks the secret-store layer, and the session reader and writer built on it, when no Secret
 * Service will answer. The first two tests run with none on the bus, where every call must fail at
 * once as unavailable and reach the session layer as a keychain error that leaves the in-memory
 * session untouched. SilentSecretService then starts a thread that takes the Secret Service name
 * on the session bus and holds each call it receives without replying. With the store's time limit
 * shortened, a read against it must give up and report that the store did not answer.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "systems/api/secrets.hpp"
#include "systems/api/session.hpp"
#include "core/build_config.hpp"
#include "platform/secrets.hpp"
#include "app/recording_handle.hpp"

namespace qelm {
namespace {

using Clock = std::chrono::steady_clock;

// None of these may block: with no Secret Service on the bus every call fails at once.
TEST(NoSecretService, EveryCallReportsTheStoreUnavailable) {
    auto start = Clock::now();
    auto got = secrets::get(build::app_id, "qelm-session");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, secrets::Error::Kind::unavailable) << got.error().message;
    EXPECT_FALSE(secrets::set(build::app_id, "qelm-session", "v"));
    EXPECT_FALSE(secrets::remove(build::app_id, "qelm-session"));
    EXPECT_FALSE(secrets::accounts(build::app_id));

    // The session reader must not mistake this for "nothing stored".
    auto read = api::read_secret("qelm-session");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), AppError::Kind::keychain);
    EXPECT_TRUE(read.error().display().starts_with("Keychain: Couldn't access platform secure storage: "))
        << read.error().display();
    // Writing and deleting fail too, rather than reporting success over an unreachable store.
    EXPECT_FALSE(api::write_secret("qelm-session", "v"));
    EXPECT_FALSE(api::delete_secret("qelm-session"));
    // A call that waited for an answer would wait out D-Bus's 25 s or the store's 30 s limit.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(NoSecretService, ASessionThatCannotBeStoredLeavesTheSlotAlone) {
    // The session is put in memory with put_session, which leaves the store out, so the
    // set_session calls below are the first to meet the missing store.
    auto client = api::ApiClient::create(std::make_shared<app::RecordingHandle>(), "http://127.0.0.1:9", false).value();
    client->put_session(api::StoredSession{"a", "r", 0});
    // Clearing fails at the store, and the session in memory stays.
    auto cleared = api::set_session(*client, std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().kind(), AppError::Kind::keychain);
    EXPECT_TRUE(client->has_session());
    // Storing a new session fails as well, and the access token stays "a": memory does not move
    // ahead of the store.
    auto stored = api::set_session(*client, api::StoredSession{"b", "r", 0});
    ASSERT_FALSE(stored);
    EXPECT_EQ(client->session()->access_token, "a");
}

// A Secret Service that takes every call and never answers, as a keyring waiting on an
// unlock prompt would.
class SilentSecretService {
public:
    // Waits until run has settled the name request, so owns_name reads 1 or 2 and never 0; loop_
    // is assigned before state_ leaves 0, so the destructor always has a loop to quit.
    SilentSecretService() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return state_ != 0; });
    }
    // Quitting the loop returns run from g_main_loop_run, which then releases its objects on its
    // own thread before join returns.
    ~SilentSecretService() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    // True only when RequestName replied 1, the reply for becoming the name's primary owner.
    bool owns_name() const { return state_ == 1; }

private:
    void run() {
        // A private context made the thread default, so the bus object's method calls are
        // dispatched by this thread's loop.
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Declares only OpenSession and SearchItems, enough for the calls a client makes first to
        // be accepted and left waiting.
        static const char xml[] =
            "<node><interface name='org.freedesktop.Secret.Service'>"
            "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
            "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
            "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
            "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The method handler takes a reference to each invocation and keeps it in pending_ without
        // replying; the property handlers are null.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                // Kept and never answered.
                static_cast<SilentSecretService*>(self)->pending_.push_back(G_OBJECT(g_object_ref(invocation)));
            },
            nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that finds the name also finds the
        // object at its path.
        guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", info->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Stays 0 when no reply comes, which sets state_ to 2 like any other refusal.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        {
            std::lock_guard lock(m_);
            state_ = result == 1 ? 1 : 2;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        // Held invocations are released only after the loop stops, so no caller got an answer
        // while the service ran.
        for (GObject* o : pending_) g_object_unref(o);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(info);
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // 0 until run settles the name request, then 1 when the name is owned and 2 when it is not;
    // written under m_.
    int state_ = 0;
    GMainLoop* loop_ = nullptr;
    // Touched only from the loop thread, by the handler and then by run after the loop stops.
    std::vector<GObject*> pending_;
};

// With a 500 ms limit the read must wait at least that long, yet end well before either outside
// timeout would.
TEST(NoSecretService, AStoreThatNeverAnswersIsGivenUpAtTheTimeLimit) {
    SilentSecretService silent;
    ASSERT_TRUE(silent.owns_name());
    secrets::set_time_limit(std::chrono::milliseconds(500));
    auto start = Clock::now();
    auto got = secrets::get(build::app_id, "qelm-session");
    auto waited = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, secrets::Error::Kind::unavailable);
    EXPECT_EQ(got.error().message, "the secret store did not answer within 1 s");
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(30));

    // The same timeout reaches the session layer as a keychain error whose message carries the
    // store's text after the usual prefix.
    auto removed = api::delete_secret("qelm-session");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(),
              "Keychain: Couldn't access platform secure storage: the secret store did not answer within 1 s");
}

}  // namespace
}  // namespace qelm
