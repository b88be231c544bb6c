#pragma once
// Owners of GLib values: each frees its value once, on every way out of a scope. A raw
// g_*_unref or g_error_free outside these holders is a leak or a double free waiting for
// the next early return.
#include <glib-object.h>

#include <utility>

#include "platform/owned.hpp"

namespace qelm::glib {

template <class T, auto Free>
using Owned = qelm::Owned<T, Free>;

template <class T>
using Object = Owned<T, g_object_unref>;  // one reference to a GObject
using Bytes = Owned<GBytes, g_bytes_unref>;
using Error = Owned<GError, g_error_free>;
using Chars = Owned<gchar, g_free>;  // a string GLib allocated
using Variant = Owned<GVariant, g_variant_unref>;
using HashTable = Owned<GHashTable, g_hash_table_unref>;
using MainContext = Owned<GMainContext, g_main_context_unref>;
using Source = Owned<GSource, g_source_unref>;

// Takes an object reference the caller was handed.
template <class T>
Object<T> adopt(T* p) {
    return Object<T>(p);
}

// Adds a reference of our own.
template <class T>
Object<T> ref(T* p) {
    return Object<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

// Lends a holder's slot to a GLib out-parameter (`GError**`, `gchar**`): what the call
// stores there is owned by the holder once the call returns.
template <class Holder>
class OutSlot {
public:
    explicit OutSlot(Holder& holder) : holder_(holder) {}
    ~OutSlot() { holder_.reset(raw_); }
    OutSlot(const OutSlot&) = delete;
    OutSlot& operator=(const OutSlot&) = delete;
    operator typename Holder::pointer *() { return &raw_; }

private:
    Holder& holder_;
    typename Holder::pointer raw_ = nullptr;
};

template <class Holder>
OutSlot<Holder> out(Holder& holder) {
    return OutSlot<Holder>(holder);
}

// The message of a GError holder, or `fallback` without one.
inline const char* message(const Error& e, const char* fallback = "unknown error") {
    return e && e->message ? e->message : fallback;
}

}  // namespace qelm::glib
