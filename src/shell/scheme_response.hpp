#pragma once
// Finishing a custom-scheme request. The header set replaces the response's own content
// type, so Content-Type always travels in the headers.
#include <webkit2/webkit2.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/glib_ptr.hpp"

namespace qelm::shell {

using Header = std::pair<const char*, std::string>;

// Bytes that own `text` and let go of it when WebKit is done with them, never a copy of it.
glib::Bytes owned_bytes(std::string text);

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, GBytes* body,
                           std::initializer_list<Header> headers);
// The same with a body in pieces that follow one another, each handed on as it stands.
void finish_scheme_request(WebKitURISchemeRequest* req, guint status, std::vector<std::string> body,
                           std::initializer_list<Header> headers);

}  // namespace qelm::shell
