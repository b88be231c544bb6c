/*
 * Default emit_text: parses the JSON text and emits it, dropping unparseable text.
 */
#include "core/app_handle.hpp"

#include "platform/json.hpp"

namespace qelm {

void AppHandle::emit_text(std::string_view event, std::string payload_json) {
    auto v = json::parse_value(payload_json);
    if (v) emit(event, *v);
}

}  // namespace qelm
