#pragma once
// Owners of OpenSSL objects: each frees its object once, on every way out of a scope,
// as the GLib holders do for GLib values.
#include <openssl/evp.h>

#include "platform/owned.hpp"

namespace qelm::openssl {

template <class T, auto Free>
using Owned = qelm::Owned<T, Free>;

using MdContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using PublicKey = Owned<EVP_PKEY, EVP_PKEY_free>;

}  // namespace qelm::openssl
