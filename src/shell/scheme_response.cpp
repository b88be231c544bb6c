#include "shell/scheme_response.hpp"

#include "platform/glib_ptr.hpp"
#include "shell/main_thread.hpp"

namespace qelm::shell {

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, GBytes* body,
                           std::initializer_list<Header> headers) {
    assert_main_thread();
    glib::Object<GInputStream> in(g_memory_input_stream_new_from_bytes(body));
    glib::Object<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(resp.get(), status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace qelm::shell
