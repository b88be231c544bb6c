#pragma once
// An owner of a C library object: frees it once with `Free`, on every way out of a scope.
// The OpenSSL, GLib and libcurl holders are all this one.
#include <memory>

namespace qelm {

// Frees with `Free` (any release function taking the pointer; never called with null).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace qelm
