#pragma once
// Owners of OpenSSL objects: each frees its object once, on every way out of a scope,
// as the GLib holders do for GLib values.
#include <openssl/evp.h>

#include <memory>

namespace qelm::openssl {

// Frees with `Free` (any OpenSSL release function taking the pointer; they all accept null).
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using MdContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using PublicKey = Owned<EVP_PKEY, EVP_PKEY_free>;

}  // namespace qelm::openssl
