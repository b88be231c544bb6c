#pragma once
// Finishing a custom-scheme request. The header set replaces the response's own content
// type, so Content-Type always travels in the headers.
#include <webkit2/webkit2.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace qelm::shell {

using Header = std::pair<const char*, std::string>;

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, GBytes* body,
                           std::initializer_list<Header> headers);

}  // namespace qelm::shell
