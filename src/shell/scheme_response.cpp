#include "shell/scheme_response.hpp"

namespace qelm::shell {

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, GBytes* body,
                           std::initializer_list<Header> headers) {
    GInputStream* in = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
}

}  // namespace qelm::shell
