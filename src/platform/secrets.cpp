#include "platform/secrets.hpp"

// The search for the object paths of matching items belongs to libsecret's "unstable" part,
// unchanged since it was added; it is what tells a locked entry from a missing one.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <utility>
#include <fmt/format.h>

#include "platform/glib_ptr.hpp"
#include "platform/text.hpp"

namespace qelm::secrets {
namespace {

std::atomic<std::int64_t> limit_ms{30'000};

// How long a cancelled call may take to report back before it is given up for good.
constexpr gint64 abandon_grace_us = 5'000'000;

// Runs asynchronous libsecret calls to completion on the calling thread, in a main context
// of its own, cancelling them when the time limit passes.
class Call {
public:
    Call()
        : ctx_(g_main_context_new()),
          cancel_(g_cancellable_new()),
          deadline_(g_get_monotonic_time() + limit_ms.load() * 1000),
          limit_(limit_ms.load()) {
        g_main_context_push_thread_default(ctx_.get());
        // A steady tick, so the wait below notices the deadline even when nothing answers.
        tick_.reset(g_timeout_source_new(100));
        g_source_set_callback(
            tick_.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick_.get(), ctx_.get());
    }

    ~Call() {
        g_source_destroy(tick_.get());
        if (!abandoned_) {
            while (g_main_context_pending(ctx_.get())) g_main_context_iteration(ctx_.get(), FALSE);
        }
        g_main_context_pop_thread_default(ctx_.get());
        // An abandoned call may still answer into this context one day; leave it alone.
        if (abandoned_) (void)ctx_.release();
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Starts one operation and waits for its result, or null when the store never
    // answered, not even to the cancellation.
    template <class Start>
    glib::Object<GAsyncResult> run(Start&& start) {
        struct Slot {
            glib::Object<GAsyncResult> result;
            static void done(GObject*, GAsyncResult* r, gpointer p) { static_cast<Slot*>(p)->result = glib::ref(r); }
        };
        auto slot = std::make_unique<Slot>();
        start(cancel_.get(), &Slot::done, slot.get());
        while (!slot->result) {
            gint64 now = g_get_monotonic_time();
            if (!timed_out_ && now >= deadline_) {
                timed_out_ = true;
                g_cancellable_cancel(cancel_.get());
            }
            if (timed_out_ && now >= deadline_ + abandon_grace_us) {
                abandoned_ = true;
                (void)slot.release();  // the late answer may still write into it
                return nullptr;
            }
            g_main_context_iteration(ctx_.get(), TRUE);
        }
        return std::move(slot->result);
    }

    Error timeout_error() const {
        return {Error::Kind::unavailable,
                fmt::format("the secret store did not answer within {} s", (limit_.count() + 999) / 1000)};
    }

    // The failure of a finished step, told apart as the platform reports it.
    Error error(const glib::Error& e) const {
        if (timed_out_) return timeout_error();
        if (!e) return {Error::Kind::platform, "the secret store reported a failure without a description"};
        bool unavailable = e->domain == G_IO_ERROR;
        if (e->domain == G_DBUS_ERROR)
            unavailable = e->code != G_DBUS_ERROR_FAILED && e->code != G_DBUS_ERROR_INVALID_ARGS &&
                          e->code != G_DBUS_ERROR_NOT_SUPPORTED && e->code != G_DBUS_ERROR_NO_MEMORY;
        if (e->domain == SECRET_ERROR)
            unavailable = e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
        if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
        return {unavailable ? Error::Kind::unavailable : Error::Kind::platform, e->message ? e->message : ""};
    }

private:
    glib::MainContext ctx_;
    glib::Object<GCancellable> cancel_;
    glib::Source tick_;
    gint64 deadline_;
    std::chrono::milliseconds limit_;
    bool timed_out_ = false;
    bool abandoned_ = false;
};

void free_items(GList* list) { g_list_free_full(list, g_object_unref); }

struct ItemList {
    glib::Owned<GList, free_items> owned;
    GList* list = nullptr;
    void reset(GList* l) {
        owned.reset(l);
        list = l;
    }
    std::size_t size() const { return g_list_length(list); }
    SecretItem* first() const { return SECRET_ITEM(list->data); }
};

using SecretValueHolder = glib::Owned<SecretValue, secret_value_unref>;

// The schema of our entries: two text attributes, named after the service.
struct Schema {
    std::string name;
    SecretSchema schema{};
    explicit Schema(std::string_view service) : name(std::string(service) + ".Secret") {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
};

struct Attributes {
    std::string service, account;
    glib::HashTable owned{g_hash_table_new(g_str_hash, g_str_equal)};
    GHashTable* table = owned.get();
    Attributes(std::string_view s, std::optional<std::string_view> a) : service(s), account(a.value_or("")) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        if (a) g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
};

Outcome<glib::Object<SecretService>> open_service(Call& call, bool with_session) {
    auto flags = with_session ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE;
    auto r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // A service object of our own (not the process-wide one), bound to this call's context.
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, flags, c, cb, d);
    });
    if (!r) return std::unexpected(call.timeout_error());
    glib::Error e;
    auto s = glib::adopt(secret_service_open_finish(r.get(), glib::out(e)));
    if (!s) return std::unexpected(call.error(e));
    return s;
}

Outcome<void> search(Call& call, SecretService* svc, const Schema& schema, const Attributes& attrs,
                     SecretSearchFlags flags, ItemList& out) {
    auto r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_search(svc, &schema.schema, attrs.table, flags, c, cb, d);
    });
    if (!r) return std::unexpected(call.timeout_error());
    glib::Error e;
    out.reset(secret_service_search_finish(svc, r.get(), glib::out(e)));
    if (e) return std::unexpected(call.error(e));
    return {};
}

Error ambiguous(const ItemList& items) {
    std::string paths;
    for (GList* l = items.list; l; l = l->next) {
        if (!paths.empty()) paths += ", ";
        paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    return {Error::Kind::ambiguous, "[" + paths + "]", items.size()};
}

// Finishes a step that answers a boolean.
template <class Start, class Finish>
Outcome<void> step(Call& call, Start&& start, Finish&& finish) {
    auto r = call.run(std::forward<Start>(start));
    if (!r) return std::unexpected(call.timeout_error());
    glib::Error e;
    bool ok = finish(r.get(), glib::out(e));
    if (!ok || e) return std::unexpected(call.error(e));
    return {};
}

// One call: its own service object and the items that match an entry (or, without an
// account, every item of the service). Members go in reverse order, the call last.
struct Lookup {
    Call call;
    Schema schema;
    Attributes attrs;
    glib::Object<SecretService> service;
    ItemList items;

    Lookup(std::string_view s, std::optional<std::string_view> account) : schema(s), attrs(s, account) {}

    Outcome<void> find(bool with_session, SecretSearchFlags flags) {
        auto svc = open_service(call, with_session);
        if (!svc) return std::unexpected(svc.error());
        service = std::move(*svc);
        return search(call, service.get(), schema, attrs, flags, items);
    }

    // After a search that found nothing: whether the store holds a matching item it keeps
    // locked. A keyring not unlocked since the store started cannot match an item's schema
    // name, so the search leaves its items out; looked for by our two attributes alone, such
    // an item must not read as nothing stored.
    Outcome<void> none_locked() {
        auto r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_search_for_dbus_paths(service.get(), nullptr, attrs.table, c, cb, d);
        });
        if (!r) return std::unexpected(call.timeout_error());
        glib::Error e;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        bool ok = secret_service_search_for_dbus_paths_finish(service.get(), r.get(), &unlocked, &locked, glib::out(e));
        const bool any_locked = locked && locked[0];
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (!ok || e) return std::unexpected(call.error(e));
        if (any_locked) return std::unexpected(locked_error());
        return {};
    }

    static Error locked_error() { return {Error::Kind::unavailable, "the stored item is locked"}; }
};

}  // namespace

std::chrono::milliseconds time_limit() { return std::chrono::milliseconds(limit_ms.load()); }
void set_time_limit(std::chrono::milliseconds limit) { limit_ms.store(limit.count()); }

Outcome<std::optional<std::string>> get(std::string_view service, std::string_view account) {
    Lookup l(service, account);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    if (auto found = l.find(true, flags); !found) return std::unexpected(found.error());
    if (l.items.size() == 0) {
        if (auto none = l.none_locked(); !none) return std::unexpected(none.error());
        return std::optional<std::string>{};
    }
    if (l.items.size() > 1) return std::unexpected(ambiguous(l.items));
    SecretValueHolder value(secret_item_get_secret(l.items.first()));
    // Still locked after the search tried to unlock it: the store is not usable now.
    if (!value) return std::unexpected(Lookup::locked_error());
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    std::string text(data ? data : "", data ? len : 0);
    if (!text::is_valid_utf8(text)) return std::unexpected(Error{Error::Kind::not_utf8, "Data is not UTF-8 encoded"});
    return std::optional<std::string>(std::move(text));
}

Outcome<void> set(std::string_view service, std::string_view account, std::string_view text) {
    Lookup l(service, account);
    if (auto found = l.find(true, SECRET_SEARCH_ALL); !found) return std::unexpected(found.error());
    if (l.items.size() > 1) return std::unexpected(ambiguous(l.items));

    SecretValueHolder owned(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    SecretValue* value = owned.get();
    if (l.items.size() == 1) {
        SecretItem* item = l.items.first();
        return step(
            l.call,
            [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_set_secret(item, value, c, cb, d); },
            [&](GAsyncResult* r, GError** e) { return secret_item_set_secret_finish(item, r, e); });
    }
    std::string label = fmt::format("{} ({})", account, service);
    SecretService* s = l.service.get();
    return step(
        l.call,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_store(s, &l.schema.schema, l.attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                                 cb, d);
        },
        [&](GAsyncResult* r, GError** e) { return secret_service_store_finish(s, r, e); });
}

Outcome<bool> remove(std::string_view service, std::string_view account) {
    Lookup l(service, account);
    if (auto found = l.find(false, SECRET_SEARCH_ALL); !found) return std::unexpected(found.error());
    if (l.items.size() == 0) {
        if (auto none = l.none_locked(); !none) return std::unexpected(none.error());
        return false;
    }
    if (l.items.size() > 1) return std::unexpected(ambiguous(l.items));
    SecretItem* item = l.items.first();
    auto done = step(
        l.call, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
        [&](GAsyncResult* r, GError** e) { return secret_item_delete_finish(item, r, e); });
    if (!done) return std::unexpected(done.error());
    return true;
}

Outcome<std::vector<std::string>> accounts(std::string_view service) {
    Lookup l(service, std::nullopt);
    if (auto found = l.find(false, SECRET_SEARCH_ALL); !found) return std::unexpected(found.error());
    std::vector<std::string> out;
    for (GList* it = l.items.list; it; it = it->next) {
        glib::HashTable a(secret_item_get_attributes(SECRET_ITEM(it->data)));
        if (!a) continue;
        if (auto* name = static_cast<const char*>(g_hash_table_lookup(a.get(), "account"))) out.emplace_back(name);
    }
    return out;
}

}  // namespace qelm::secrets
