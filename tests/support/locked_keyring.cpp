/*
 * Drives the session bus's Secret Service through GIO. lock_login_keyring calls the service's Lock
 * on the login collection. RestartedStore replaces the running gnome-keyring-daemon with a fresh
 * one holding only the secrets component, then polls until the bus name's owning process is the
 * new pid. Each bus connection taken here is unreffed before the function returns.
 */
#include "support/locked_keyring.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>

#include "support/eventually.hpp"
#include "support/run_process.hpp"

extern char** environ;

namespace qelm::test {
namespace {

// Used both as the call destination and as the name whose owning process is asked for.
constexpr const char* secrets_name = "org.freedesktop.secrets";

// A call on the session bus; null when it failed.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply) {
    // The timeout is 10'000 ms. GIO checks the reply against `reply` and answers null on a type
    // mismatch or any failure.
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

// The process that owns the Secret Service's name, or 0.
pid_t owner(GDBusConnection* bus) {
    GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", secrets_name), "(u)");
    // Covers both a failed call and a name with no owner.
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

}  // namespace

bool lock_login_keyring() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* r = call(bus, secrets_name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(^ao)", paths), "(aoo)");
    bool locked = false;
    if (r) {
        GVariant* done = g_variant_get_child_value(r, 0);
        // Lock answers the objects it locked at once, plus a prompt path. Only one object was
        // asked for, so exactly one in that list means it is locked with no prompt.
        locked = g_variant_n_children(done) == 1;
        g_variant_unref(done);
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return locked;
}

RestartedStore::RestartedStore() {
    std::map<std::string, std::string> env;
    // Copies the whole environment, so the daemon inherits the test's session bus address and
    // other settings.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // --replace takes the secrets name over from the running daemon.
    pid_ = start_process({"/usr/bin/gnome-keyring-daemon", "--replace", "--foreground", "--components=secrets"}, env);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Without a bus connection serving_ stays false. Otherwise eventually retries until the name's
    // owner is the started daemon.
    serving_ = eventually([&] { return owner(bus) == pid_; });
    g_object_unref(bus);
}

RestartedStore::~RestartedStore() {
    // A non-positive pid means nothing was started. Otherwise the daemon is terminated and reaped,
    // so no zombie is left.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace qelm::test
