/*
 * Parses the embedded fixtures text and finds a channel's entry in its "release" table.
 * `fixtures()` keeps the document in a function-local static, so the first call parses it and
 * later calls share it. A text that fails to parse logs a line and aborts the process.
 */
#include "records/api/types/fixtures.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace qelm::api::mock {

// Generated from fixtures.json by the build.
extern const std::string_view fixtures_text;

constexpr auto release_fixture_record =
    json::describe<ReleaseFixture>({"ReleaseFixture"}, json::opt("version", &ReleaseFixture::version),
                                   json::opt("minecraft", &ReleaseFixture::minecraft),
                                   json::opt("size", &ReleaseFixture::size));
constinit const json::Reader<ReleaseFixture> ReleaseFixture::codec = json::reader<release_fixture_record>;

json::Value parse_fixtures() {
    auto doc = json::parse_value(fixtures_text);
    if (!doc) {
        log::line("mock/fixtures.json is valid JSON");
        std::abort();
    }
    return std::move(*doc);
}

const json::Value& fixtures() {
    // Initialised on the first call; concurrent first calls wait for that single initialisation.
    static const json::Value doc = parse_fixtures();
    return doc;
}

std::optional<ReleaseFixture> release_fixture(std::string_view channel) {
    const json::Value* releases = json::find(fixtures(), "release");
    // A missing "release" member, or one that is not an object, gives no entry instead of an
    // error.
    const json::Value* entry = releases && releases->is_object() ? json::find(*releases, channel) : nullptr;
    if (!entry) return std::nullopt;
    auto read = json::decode<ReleaseFixture>(*entry);
    // An entry that does not decode gives none, just as a missing one does.
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace qelm::api::mock
