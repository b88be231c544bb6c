/*
 * Completes WebKit custom-scheme requests from memory. Both overloads wrap the body in a
 * GInputStream and pass it to finish_with_stream, which sets the status and attaches the caller's
 * headers. owned_bytes makes GBytes that own a std::string, so a body is handed on without copying
 * its text.
 */
#include "shell/scheme_response.hpp"

#include <memory>

#include "shell/main_thread.hpp"

namespace qelm::shell {

namespace {

// Each header is appended rather than set, so a name given twice is sent twice. Must run on the
// main thread.
void finish_with_stream(WebKitURISchemeRequest* req, guint status, GInputStream* in, gint64 size,
                        std::initializer_list<Header> headers) {
    assert_main_thread();
    glib::Object<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(in, size));
    webkit_uri_scheme_response_set_status(resp.get(), status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace

// The string moves to the heap and becomes the GBytes' free-function data. Ownership is released
// from the unique_ptr only after the GBytes holds it, so the free function deletes the string
// exactly once.
glib::Bytes owned_bytes(std::string text) {
    auto owned = std::make_unique<std::string>(std::move(text));
    glib::Bytes bytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned.get()));
    (void)owned.release();
    return bytes;
}

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, GBytes* body,
                           std::initializer_list<Header> headers) {
    glib::Object<GInputStream> in(g_memory_input_stream_new_from_bytes(body));
    finish_with_stream(req, status, in.get(), static_cast<gint64>(g_bytes_get_size(body)), headers);
}

void finish_scheme_request(WebKitURISchemeRequest* req, guint status, std::vector<std::string> body,
                           std::initializer_list<Header> headers) {
    glib::Object<GInputStream> in(g_memory_input_stream_new());
    gint64 size = 0;
    // The length of each piece is added before the piece is moved away, so the stream's total size
    // is the sum of all pieces.
    for (std::string& piece : body) {
        size += static_cast<gint64>(piece.size());
        glib::Bytes bytes = owned_bytes(std::move(piece));
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(in.get()), bytes.get());
    }
    finish_with_stream(req, status, in.get(), size, headers);
}

}  // namespace qelm::shell
