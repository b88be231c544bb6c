/*
 * Serves the mock release data from a fixtures document that is built into the program as text.
 * fixtures() parses it once, on first use, and keeps it for the life of the process.
 * release_fixture looks up "release" and then the channel, and reads the version, the Minecraft
 * version and the size; each is none when it is missing or of the wrong type.
 */
#include "api/types/fixtures.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace qelm::api::mock {

// Generated from fixtures.json by the build.
extern const std::string_view fixtures_text;

namespace {

std::optional<std::string> text_member(const json::Value& entry, std::string_view key) {
    const json::Value* v = json::find(entry, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> size_member(const json::Value& entry) {
    const json::Value* v = json::find(entry, "size");
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    auto n = v->get<std::int64_t>();
    // A negative size gives none, as a fractional one already did above.
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

}  // namespace

json::Value parse_fixtures() {
    auto doc = json::parse_value(fixtures_text);
    if (!doc) {
        log::line("mock/fixtures.json is valid JSON");
        // A document that does not parse stops the process here.
        std::abort();
    }
    return std::move(*doc);
}

const json::Value& fixtures() {
    // Initialised only once, even when callers arrive concurrently.
    static const json::Value doc = parse_fixtures();
    return doc;
}

std::optional<ReleaseFixture> release_fixture(std::string_view channel) {
    const json::Value* releases = json::find(fixtures(), "release");
    const json::Value* entry = releases && releases->is_object() ? json::find(*releases, channel) : nullptr;
    if (!entry || !entry->is_object()) return std::nullopt;
    return ReleaseFixture{text_member(*entry, "version"), text_member(*entry, "minecraft"), size_member(*entry)};
}

}  // namespace qelm::api::mock
