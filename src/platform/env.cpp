/*
 * Wraps environment lookups: process() reads the real environment, trimmed cleans one variable's
 * value with a fallback, and flag turns such a value into on or off.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace qelm::env {

EnvLookup process() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::string> trimmed(const EnvLookup& env, const char* name, std::optional<std::string_view> fallback) {
    std::optional<std::string> raw = env(name);
    // Bytes that are not UTF-8 fall to the fallback just as an unset name does.
    if (!raw || !text::is_valid_utf8(*raw)) {
        if (!fallback) return std::nullopt;
        std::string_view t = text::trim(*fallback);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    std::string_view t = text::trim(*raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool flag(const std::optional<std::string>& raw) { return raw && (*raw == "1" || *raw == "yes" || *raw == "true"); }

}  // namespace qelm::env
